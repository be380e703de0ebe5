/*
 * Creates an instance from a JSON body, supplying an id when the body has none, and maps the
 * store's refusals to HTTP errors. One table serves both the route and createRefusalError, so they
 * answer a refusal kind alike. Checking a drawn id reserves nothing, so the creation that follows
 * can still refuse it as existing.
 */
#include "server/api/InstanceCreateHandler.h"

#include <cstdio>
#include <random>

#include "server/api/InstanceApiSupport.h"
#include "server/net/HttpError.h"
#include "server/net/HttpReplies.h"
#include "server/net/OutcomeReplies.h"
#include "server/net/RequestKit.h"

namespace ostrel {

namespace {

using Kind = InstanceStoreError::Kind;

constexpr OutcomeReply<Kind> kRefusals[] = {
    {Kind::MissingMembers, 400, "bad_request", "%s"},
    {Kind::BadId, 400, "bad_request", "%s"},
    {Kind::AlreadyExists, 409, "nuvik_already_exists", "%s"},
    {Kind::RegistryUnreadable, 500, "internal_error", "%s"},
    {Kind::ModelNotFound, 404, "model_not_found", "%s"},
    {Kind::ModelNotDownloaded, 409, "model_not_downloaded", "%s"},
    {Kind::BadMember, 400, "bad_request", "%s"},
    {Kind::TooDeepToStore, 400, "bad_request", "%s"},
    {Kind::PropertiesNotCreated, 500, "internal_error", "%s"},
    {Kind::NotListed, 500, "internal_error", "%s"},
};

}  // namespace

HttpError createRefusalError(const InstanceStoreError& error) {
    return outcomeError(kRefusals, error);
}

uint64_t drawNuvikIdBits() {
    // Drawing changes the generator's state; one per thread lets concurrent requests draw without
    // a lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator();
}

std::string newNuvikId(const std::function<uint64_t()>& draw, const std::function<bool(const std::string&)>& taken) {
    std::string id;
    for (int attempt = 0; attempt < kNuvikIdDraws; ++attempt) {
        char digits[16];
        // The mask keeps 48 bits, so the output is exactly 12 digits and fits the buffer with its
        // terminator: a draw of 0x1234000000000abc gives "nuvik-000000000abc".
        std::snprintf(digits, sizeof digits, "%012llx",
                      static_cast<unsigned long long>(draw() & 0xFFFFFFFFFFFFull));
        id = std::string("nuvik-") + digits;
        if (!taken(id)) break;
    }
    return id;
}

bool nuvikIdTaken(const std::string& nuvikId) {
    try {
        return instanceStore().isKnown(nuvikId);
    } catch (const std::exception&) {
        return false;  // the creation reports the unreadable registry
    }
}

void handleCreateNuvik(HttpRequestHandler& connection, const Request& request, Response& response) {
    // Unlike the other routes, comments are not allowed here.
    Json body = requireJsonBody(request.body, JsonComments::Refused, "invalid JSON");
    // A null body counts as one without an id; assigning the member below turns it into an object.
    bool generate = body.is_null();
    if (body.is_object()) {
        auto given = body.find("nuvikId");
        // Both {} and {"nuvikId":""} get a generated id, while a non-empty string is kept. The end
        // test must come first, as the iterator is dereferenced after it.
        generate = given == body.end() || (given->is_string() && given->get_ref<const std::string&>().empty());
    }
    // Any other body, or an id that is not a string, reaches the creation (or the assignment
    // below) and ends in the JSON library's type error.
    if (generate || !body.is_object()) body["nuvikId"] = newNuvikId(drawNuvikIdBits, nuvikIdTaken);

    CreatedInstance created = answerOutcomes(kRefusals, [&] { return instanceStore().create(body); });
    Json reply;
    reply["description"] = created.description;
    reply["name"] = created.name;
    reply["nuvikId"] = created.nuvikId;
    reply["status"] = "idle";
    sendJsonReply(connection, response, 201, reply);
}

}  // namespace ostrel
