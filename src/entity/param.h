#pragma once
// The records of the property update: a requested change, a map location and the part of a device
// record the worker reads. JSON keys are how each record is read and written.

#include <string>

#include "util/json/json.h"

namespace marlit::entity {

// One requested change, an element of a job's task configuration.
struct UpdateTuple {
  std::string DeviceId;
  std::string PropertyKey;
  util::json::Value PropertyValue;
};

constexpr auto JsonFields(const UpdateTuple*) {
  using util::json::F;
  return util::json::Fields("UpdateTuple", F("id", &UpdateTuple::DeviceId),
                            F("property", &UpdateTuple::PropertyKey),
                            F("value", &UpdateTuple::PropertyValue));
}

// The shape a "map" property value must have.
struct MapProperty {
  double Lng = 0;
  double Lat = 0;
  std::string Name;
};

constexpr auto JsonFields(const MapProperty*) {
  using util::json::F;
  return util::json::Fields("MapProperty", F("lng", &MapProperty::Lng), F("lat", &MapProperty::Lat),
                            F("name", &MapProperty::Name));
}

// The fields of a device (a platform node) that the property update reads.
struct Device {
  std::string Id;
  std::string Name;
  util::json::Object Custom;  // current custom properties; empty when the node has none
  util::json::Object Model;   // its member "id" names the device's model
};

constexpr auto JsonFields(const Device*) {
  using util::json::F;
  return util::json::Fields("Device", F("id", &Device::Id), F("name", &Device::Name),
                            F("custom", &Device::Custom), F("model", &Device::Model));
}

}  // namespace marlit::entity
