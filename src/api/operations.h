#pragma once
// The typed REST operations as one table: a row per resource family naming its variant set, the
// operations each variant set expands to, and the operations outside the families. client.h turns
// every operation row into a pure virtual method and operations.cpp into its definition, so each
// operation is written once, as a row.
//
// An operation row is OP(shape, Name, verb, service, path template). Each "%s" of the template
// takes the next path argument (one encoded path segment). The shape names the arguments after
// `headers` and how they are sent:
//   Q    query, result                 query as the "query" parameter
//   QB   query, result                 query as the body
//   I    id, result
//   D    data, result
//   ID   id, data, result
//   AQ   archive, query, result        archive as the "archive" parameter
//   IA   id, archive, result
//   DA   data, archive, result
//   IAD  id, archive, data, result
//   TQ   tableName, query, result
//   TD   tableName, data, result
//   TI   tableName, id, result
//   TV   tableName (any value, rendered as text), result
//   TID  tableName, id, data, result
//   TQD  tableName, query, data, result

// Family word, path, service, variant set.
#define MARLIT_API_FAMILIES(F, OP)                              \
  F(OP, Event, "event/event", kEvent, STANDARD)                 \
  F(OP, Handler, "event/eventHandler", kEvent, STANDARD)        \
  F(OP, Model, "core/model", kCore, STANDARD)                   \
  F(OP, Node, "core/node", kCore, NODE)                         \
  F(OP, Setting, "core/setting", kCore, SETTING)                \
  F(OP, Table, "ext/table", kExtension, STANDARD)               \
  F(OP, User, "core/user", kCore, STANDARD)                     \
  F(OP, Warn, "warning/warning", kWarning, WARN)                \
  F(OP, Gateway, "gateway/gateway", kGateway, GATEWAY)          \
  F(OP, Log, "core/log", kCore, STANDARD)                       \
  F(OP, Flow, "flow/flow", kFlow, STANDARD)                     \
  F(OP, SystemVariable, "core/systemVariable", kCore, STANDARD) \
  F(OP, FlowTask, "flow/flowTask", kFlow, FLOW_TASK)

// The six standard operations of family W with path P on service S.
#define MARLIT_API_FIND_QUERY(OP, W, P, S) OP(Q, Find##W##Query, kGet, S, P)
#define MARLIT_API_FIND_BY_ID(OP, W, P, S) OP(I, Find##W##ById, kGet, S, P "/%s")
#define MARLIT_API_SAVE(OP, W, P, S) OP(D, Save##W, kPost, S, P)
#define MARLIT_API_DEL_BY_ID(OP, W, P, S) OP(I, Del##W##ById, kDelete, S, P "/%s")
#define MARLIT_API_UPDATE_BY_ID(OP, W, P, S) OP(ID, Update##W##ById, kPatch, S, P "/%s")
#define MARLIT_API_REPLACE_BY_ID(OP, W, P, S) OP(ID, Replace##W##ById, kPut, S, P "/%s")

#define MARLIT_API_VARIANT_STANDARD(OP, W, P, S) \
  MARLIT_API_FIND_QUERY(OP, W, P, S)             \
  MARLIT_API_FIND_BY_ID(OP, W, P, S)             \
  MARLIT_API_SAVE(OP, W, P, S)                   \
  MARLIT_API_DEL_BY_ID(OP, W, P, S)              \
  MARLIT_API_UPDATE_BY_ID(OP, W, P, S)           \
  MARLIT_API_REPLACE_BY_ID(OP, W, P, S)

// Nodes are found by id under "_id" and have tags.
#define MARLIT_API_VARIANT_NODE(OP, W, P, S) \
  MARLIT_API_FIND_QUERY(OP, W, P, S)         \
  OP(I, Find##W##ById, kGet, S, P "/_id/%s") \
  OP(I, FindTagsById, kGet, S, P "/tag/%s")  \
  MARLIT_API_SAVE(OP, W, P, S)               \
  MARLIT_API_DEL_BY_ID(OP, W, P, S)          \
  MARLIT_API_UPDATE_BY_ID(OP, W, P, S)       \
  MARLIT_API_REPLACE_BY_ID(OP, W, P, S)

// The setting is one record: update and replace take no id.
#define MARLIT_API_VARIANT_SETTING(OP, W, P, S) \
  MARLIT_API_FIND_QUERY(OP, W, P, S)            \
  MARLIT_API_FIND_BY_ID(OP, W, P, S)            \
  MARLIT_API_SAVE(OP, W, P, S)                  \
  MARLIT_API_DEL_BY_ID(OP, W, P, S)             \
  OP(D, Update##W##ById, kPatch, S, P)          \
  OP(D, Replace##W##ById, kPut, S, P)

// Every warning operation also says which store (live or archive) it means.
#define MARLIT_API_VARIANT_WARN(OP, W, P, S)   \
  OP(AQ, Find##W##Query, kGet, S, P)           \
  OP(IA, Find##W##ById, kGet, S, P "/%s")      \
  OP(DA, Save##W, kPost, S, P)                 \
  OP(IA, Del##W##ById, kDelete, S, P "/%s")    \
  OP(IAD, Update##W##ById, kPatch, S, P "/%s") \
  OP(IAD, Replace##W##ById, kPut, S, P "/%s")

#define MARLIT_API_VARIANT_GATEWAY(OP, W, P, S) \
  MARLIT_API_VARIANT_STANDARD(OP, W, P, S)      \
  OP(I, FindGatewayByType, kGet, S, P "/type/%s")

// FindFlowTaskById has steps and a result of its own and is declared by hand.
#define MARLIT_API_VARIANT_FLOW_TASK(OP, W, P, S) \
  MARLIT_API_FIND_QUERY(OP, W, P, S)              \
  MARLIT_API_SAVE(OP, W, P, S)                    \
  MARLIT_API_DEL_BY_ID(OP, W, P, S)               \
  MARLIT_API_UPDATE_BY_ID(OP, W, P, S)            \
  MARLIT_API_REPLACE_BY_ID(OP, W, P, S)

#define MARLIT_API_FAMILY(OP, W, P, S, V) MARLIT_API_VARIANT_##V(OP, W, P, S)

// Operations outside the families.
#define MARLIT_API_OTHERS(OP)                                       \
  OP(I, FindDepartmentById, kGet, kCore, "core/department/%s")      \
  OP(Q, GetLatest, kGet, kCore, "core/data/latest")                 \
  OP(QB, PostLatest, kPost, kCore, "core/data/latest")              \
  OP(Q, GetQuery, kGet, kCore, "core/data/query")                   \
  OP(QB, PostQuery, kPost, kCore, "core/data/query")                \
  OP(ID, ChangeCommand, kPost, kDriver, "driver/driver/%s/command") \
  OP(D, BatchCommand, kPost, kDriver, "driver/driver/batchRun")     \
  OP(TQ, FindExtQuery, kGet, kExtension, "ext/ext/%s")              \
  OP(TD, SaveExt, kPost, kExtension, "ext/ext/%s")                  \
  OP(TD, SaveManyExt, kPost, kExtension, "ext/ext/%s/many")         \
  OP(TI, FindExtById, kGet, kExtension, "ext/ext/%s/%s")            \
  OP(TI, DelExtById, kDelete, kExtension, "ext/ext/%s/%s")          \
  OP(TV, DelExtAll, kDelete, kExtension, "ext/ext/%s")              \
  OP(TID, UpdateExtById, kPatch, kExtension, "ext/ext/%s/%s")       \
  OP(TQD, UpdateManyExt, kPatch, kExtension, "ext/ext/many/%s")     \
  OP(TQ, DelManyExt, kDelete, kExtension, "ext/ext/many/%s")        \
  OP(TID, ReplaceExtById, kPut, kExtension, "ext/ext/%s/%s")

// Every table-driven operation, as OP rows.
#define MARLIT_API_OPERATIONS(OP) MARLIT_API_FAMILIES(MARLIT_API_FAMILY, OP) MARLIT_API_OTHERS(OP)

// Parameters after `headers`, per shape.
#define MARLIT_API_PARAMS_Q \
  const ::marlit::util::json::Value &query, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_QB MARLIT_API_PARAMS_Q
#define MARLIT_API_PARAMS_I std::string_view id, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_D const ::marlit::api::Body &data, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_ID \
  std::string_view id, const ::marlit::api::Body &data, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_AQ \
  bool archive, const ::marlit::util::json::Value &query, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_IA std::string_view id, bool archive, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_DA \
  const ::marlit::api::Body &data, bool archive, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_IAD                                         \
  std::string_view id, bool archive, const ::marlit::api::Body &data, \
      ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_TQ                                            \
  std::string_view tableName, const ::marlit::util::json::Value &query, \
      ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_TD \
  std::string_view tableName, const ::marlit::api::Body &data, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_TI \
  std::string_view tableName, std::string_view id, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_TV \
  const ::marlit::util::json::Value &tableName, ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_TID                                                       \
  std::string_view tableName, std::string_view id, const ::marlit::api::Body &data, \
      ::marlit::util::json::Value *result
#define MARLIT_API_PARAMS_TQD                                           \
  std::string_view tableName, const ::marlit::util::json::Value &query, \
      const ::marlit::api::Body &data, ::marlit::util::json::Value *result
