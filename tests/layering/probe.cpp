// Compiled only by the layering tests, once with the cache client linked and once without.
#include "init/redisdb/redis_client.h"
