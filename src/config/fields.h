#pragma once
// The field table of each configuration record: its members in declaration order under their
// names. Loading, decoding and printing walk these tables, so a record is described once.
// VisitFields(record, f) calls f(name, member) for each field; a const record gives const members.

#include <type_traits>

#include "config/config.h"

namespace marlit::config {

template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

template <RecordOf<Log> R, class F>
void VisitFields(R& r, F&& f) {
  f("Level", r.Level);
  f("Format", r.Format);
  f("Output", r.Output);
  f("OutputFile", r.OutputFile);
  f("MaxAge", r.MaxAge);
  f("RotationTime", r.RotationTime);
  f("RotationSize", r.RotationSize);
  f("RotationCount", r.RotationCount);
  f("EnableHook", r.EnableHook);
  f("HookLevels", r.HookLevels);
  f("Hook", r.Hook);
  f("HookMaxThread", r.HookMaxThread);
  f("HookMaxBuffer", r.HookMaxBuffer);
}

template <RecordOf<Zeebe> R, class F>
void VisitFields(R& r, F&& f) {
  f("GatewayAddress", r.GatewayAddress);
  f("UsePlaintextConnection", r.UsePlaintextConnection);
}

template <RecordOf<Redis> R, class F>
void VisitFields(R& r, F&& f) {
  f("Type", r.Type);
  f("Addrs", r.Addrs);
  f("Password", r.Password);
  f("PoolSize", r.PoolSize);
}

template <RecordOf<HTTP> R, class F>
void VisitFields(R& r, F&& f) {
  f("Host", r.Host);
  f("Port", r.Port);
  f("CertFile", r.CertFile);
  f("KeyFile", r.KeyFile);
  f("ShutdownTimeout", r.ShutdownTimeout);
  f("MaxContentLength", r.MaxContentLength);
  f("MaxLoggerLength", r.MaxLoggerLength);
}

template <RecordOf<Root> R, class F>
void VisitFields(R& r, F&& f) {
  f("UserName", r.UserName);
}

template <RecordOf<JWTAuth> R, class F>
void VisitFields(R& r, F&& f) {
  f("Enable", r.Enable);
  f("SigningMethod", r.SigningMethod);
  f("SigningKey", r.SigningKey);
  f("Expired", r.Expired);
  f("Store", r.Store);
  f("FilePath", r.FilePath);
  f("RedisDB", r.RedisDB);
  f("RedisPrefix", r.RedisPrefix);
}

template <RecordOf<Captcha> R, class F>
void VisitFields(R& r, F&& f) {
  f("Store", r.Store);
  f("Length", r.Length);
  f("Width", r.Width);
  f("Height", r.Height);
  f("RedisDB", r.RedisDB);
  f("RedisPrefix", r.RedisPrefix);
}

template <RecordOf<RateLimiter> R, class F>
void VisitFields(R& r, F&& f) {
  f("Enable", r.Enable);
  f("Count", r.Count);
  f("RedisDB", r.RedisDB);
}

template <RecordOf<CORS> R, class F>
void VisitFields(R& r, F&& f) {
  f("Enable", r.Enable);
  f("AllowOrigins", r.AllowOrigins);
  f("AllowMethods", r.AllowMethods);
  f("AllowHeaders", r.AllowHeaders);
  f("AllowCredentials", r.AllowCredentials);
  f("MaxAge", r.MaxAge);
}

template <RecordOf<GZIP> R, class F>
void VisitFields(R& r, F&& f) {
  f("Enable", r.Enable);
  f("ExcludedExtentions", r.ExcludedExtentions);
  f("ExcludedPaths", r.ExcludedPaths);
}

template <RecordOf<Mongo> R, class F>
void VisitFields(R& r, F&& f) {
  f("Addr", r.Addr);
  f("DBName", r.DBName);
  f("PoolSize", r.PoolSize);
  f("HeartbeatInterval", r.HeartbeatInterval);
  f("MaxConnIdleTime", r.MaxConnIdleTime);
}

template <RecordOf<Influx> R, class F>
void VisitFields(R& r, F&& f) {
  f("Protocol", r.Protocol);
  f("Addr", r.Addr);
  f("Username", r.Username);
  f("Password", r.Password);
  f("Timeout", r.Timeout);
}

template <RecordOf<Influx2> R, class F>
void VisitFields(R& r, F&& f) {
  f("Addr", r.Addr);
  f("Token", r.Token);
  f("Org", r.Org);
  f("Bucket", r.Bucket);
  f("Username", r.Username);
  f("Password", r.Password);
  f("Timeout", r.Timeout);
  f("UseGZip", r.UseGZip);
  f("LogLevel", r.LogLevel);
  f("MaxRetries", r.MaxRetries);
  f("MaxIdleConns", r.MaxIdleConns);
  f("MaxIdleConnsPerHost", r.MaxIdleConnsPerHost);
  f("IdleConnTimeout", r.IdleConnTimeout);
  f("DialTimeout", r.DialTimeout);
  f("TLSHandshakeTimeout", r.TLSHandshakeTimeout);
}

template <RecordOf<Taos> R, class F>
void VisitFields(R& r, F&& f) {
  f("Addr", r.Addr);
  f("MaxConn", r.MaxConn);
}

template <RecordOf<TSDB> R, class F>
void VisitFields(R& r, F&& f) {
  f("DBType", r.DBType);
  f("DBName", r.DBName);
  f("Timeout", r.Timeout);
  f("Influx", r.Influx);
  f("Influx2", r.Influx2);
  f("Taos", r.Taos);
}

template <RecordOf<MySQL> R, class F>
void VisitFields(R& r, F&& f) {
  f("Host", r.Host);
  f("Port", r.Port);
  f("User", r.User);
  f("Password", r.Password);
  f("DBName", r.DBName);
  f("Parameters", r.Parameters);
}

template <RecordOf<Postgres> R, class F>
void VisitFields(R& r, F&& f) {
  f("Host", r.Host);
  f("Port", r.Port);
  f("User", r.User);
  f("Password", r.Password);
  f("DBName", r.DBName);
  f("SSLMode", r.SSLMode);
}

template <RecordOf<Sqlite3> R, class F>
void VisitFields(R& r, F&& f) {
  f("Path", r.Path);
}

template <RecordOf<Gorm> R, class F>
void VisitFields(R& r, F&& f) {
  f("Debug", r.Debug);
  f("DBType", r.DBType);
  f("MaxLifetime", r.MaxLifetime);
  f("MaxOpenConns", r.MaxOpenConns);
  f("MaxIdleConns", r.MaxIdleConns);
  f("TablePrefix", r.TablePrefix);
  f("EnableAutoMigrate", r.EnableAutoMigrate);
  f("MySQL", r.MySQL);
  f("Postgres", r.Postgres);
  f("Sqlite3", r.Sqlite3);
}

template <RecordOf<MQ> R, class F>
void VisitFields(R& r, F&& f) {
  f("MQType", r.MQType);
  f("TopicPrefix", r.TopicPrefix);
}

template <RecordOf<MQTT> R, class F>
void VisitFields(R& r, F&& f) {
  f("Host", r.Host);
  f("Port", r.Port);
  f("Username", r.Username);
  f("Password", r.Password);
}

template <RecordOf<RabbitMQ> R, class F>
void VisitFields(R& r, F&& f) {
  f("Host", r.Host);
  f("Port", r.Port);
  f("Username", r.Username);
  f("Password", r.Password);
  f("VHost", r.VHost);
  f("Exchange", r.Exchange);
  f("Queue", r.Queue);
}

template <RecordOf<ApiGateway> R, class F>
void VisitFields(R& r, F&& f) {
  f("Host", r.Host);
  f("Port", r.Port);
  f("AppKey", r.AppKey);
  f("AppSecret", r.AppSecret);
}

template <RecordOf<Minio> R, class F>
void VisitFields(R& r, F&& f) {
  f("Endpoint", r.Endpoint);
  f("AccessKeyID", r.AccessKeyID);
  f("SecretAccessKey", r.SecretAccessKey);
  f("UseSSl", r.UseSSl);
  f("ExpireIn", r.ExpireIn);
}

template <RecordOf<SpeechSynthesis> R, class F>
void VisitFields(R& r, F&& f) {
  f("Host", r.Host);
}

template <RecordOf<Config> R, class F>
void VisitFields(R& r, F&& f) {
  f("RunMode", r.RunMode);
  f("Swagger", r.Swagger);
  f("PrintConfig", r.PrintConfig);
  f("HTTP", r.HTTP);
  f("Log", r.Log);
  f("Root", r.Root);
  f("JWTAuth", r.JWTAuth);
  f("Captcha", r.Captcha);
  f("RateLimiter", r.RateLimiter);
  f("CORS", r.CORS);
  f("GZIP", r.GZIP);
  f("Redis", r.Redis);
  f("Mongo", r.Mongo);
  f("TSDB", r.TSDB);
  f("Gorm", r.Gorm);
  f("MySQL", r.MySQL);
  f("Postgres", r.Postgres);
  f("Sqlite3", r.Sqlite3);
  f("MQ", r.MQ);
  f("MQTT", r.MQTT);
  f("RabbitMQ", r.RabbitMQ);
  f("ApiGateway", r.ApiGateway);
  f("Zeebe", r.Zeebe);
  f("Minio", r.Minio);
  f("SpeechSynthesis", r.SpeechSynthesis);
}

}  // namespace marlit::config
