#pragma once
// systemd's service notifications: READY=1 once the job worker is open, STOPPING=1 at a stop,
// and the watchdog's WATCHDOG=1 from the job worker's poll loop, so that a hung loop stops the
// pings and systemd restarts the worker. Outside systemd (no NOTIFY_SOCKET, no WATCHDOG_USEC)
// every call does nothing.

#include <chrono>

namespace marlit::monitor::systemd {

// Sends READY=1; from now on each pass of the poll loop pings the watchdog, at most once per
// quarter of its interval.
void Ready();
// Sends STOPPING=1; no ping follows it.
void Stopping();

// The watchdog interval systemd asked for; zero: no watchdog.
std::chrono::microseconds WatchdogInterval();

}  // namespace marlit::monitor::systemd
