#include "server/outbound/CloudEnvelope.h"

namespace ostrel {
namespace {

const Json* memberOf(const Json& reply, const char* key) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(key);
    return it == reply.end() ? nullptr : &*it;
}

}  // namespace

Json parseCloudReply(std::string_view body) { return parseJson(body, /*allowExceptions=*/true, /*ignoreComments=*/false); }

int64_t cloudRetcode(const Json& reply) {
    const Json* retcode = memberOf(reply, "retcode");
    return retcode ? retcode->get<int64_t>() : -1;
}

bool cloudSucceeded(const Json& reply) {
    const Json* retcode = memberOf(reply, "retcode");
    return retcode && retcode->is_number_integer() && retcode->get<int64_t>() == 0;
}

std::string cloudRetdesc(const Json& reply, const std::string& fallback) {
    const Json* retdesc = memberOf(reply, "retdesc");
    return retdesc ? retdesc->get<std::string>() : fallback;
}

const Json& cloudData(const Json& reply) {
    static const Json none = Json::object();
    const Json* data = memberOf(reply, "data");
    return data ? *data : none;
}

}  // namespace ostrel
