/*
 * Checks the table that turns a refusal of the instance store into an HTTP error. Each listed kind
 * is wrapped in an InstanceStoreError with a fixed text and passed through createRefusalError,
 * which has to choose the status and code and hand the text on unchanged. No store, server or file
 * is involved.
 */
#include <gtest/gtest.h>

#include "server/api/InstanceCreateHandler.h"

namespace ostrel {
namespace {

// "/v1/nuvik" answers a refused creation as "/mgmt-api/nuvikCreate" does, with the store's text.
TEST(OutcomeTables, V1Creation) {
    using Kind = InstanceStoreError::Kind;
    struct Row {
        Kind kind;
        int status;
        const char* code;
    };
    // Unusable input gives 400, a clash with what already exists or is not yet downloaded 409, an
    // unknown model 404, and failures on the server's own side 500.
    const Row rows[] = {
        {Kind::MissingMembers, 400, "bad_request"},
        {Kind::BadId, 400, "bad_request"},
        {Kind::AlreadyExists, 409, "nuvik_already_exists"},
        {Kind::RegistryUnreadable, 500, "internal_error"},
        {Kind::ModelNotFound, 404, "model_not_found"},
        {Kind::ModelNotDownloaded, 409, "model_not_downloaded"},
        {Kind::BadMember, 400, "bad_request"},
        {Kind::TooDeepToStore, 400, "bad_request"},
        {Kind::PropertiesNotCreated, 500, "internal_error"},
        {Kind::NotListed, 500, "internal_error"},
    };
    for (const Row& row : rows) {
        const HttpError error = createRefusalError(InstanceStoreError(row.kind, "the store's text"));
        EXPECT_EQ(error.status, row.status) << row.code;
        EXPECT_EQ(error.code, row.code);
        EXPECT_EQ(error.message, "the store's text");
    }
}

}  // namespace
}  // namespace ostrel
