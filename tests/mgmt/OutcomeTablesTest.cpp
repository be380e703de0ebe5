#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/mgmt/CatalogRoutes.h"
#include "server/mgmt/DownloadRoutes.h"
#include "server/mgmt/ModelRoutes.h"
#include "server/mgmt/NuvikRecordRoutes.h"

namespace ostrel {
namespace {

using Kind = ModelLibraryError::Kind;
using StoreKind = InstanceStoreError::Kind;

// One outcome with the reply a route gives it.
template <typename K>
struct Row {
    K kind;
    const char* detail;
    int status;
    const char* code;
    const char* message;
};

template <typename Error, typename Reply>
void expectReplies(Reply reply, const std::vector<Row<typename Error::Kind>>& rows) {
    for (const auto& row : rows) {
        const HttpError error = reply(Error(row.kind, row.detail));
        EXPECT_EQ(error.status, row.status) << row.message;
        EXPECT_EQ(error.code, row.code) << row.message;
        EXPECT_EQ(error.message, row.message);
    }
}

TEST(OutcomeTables, ModelRoutes) {
    expectReplies<ModelLibraryError>(
        modelRouteError,
        {{Kind::NotFound, "m1", 404, "model_not_found", "unknown modelId: m1"},
         {Kind::AlreadyRegistered, "m1", 409, "model_already_exists", "modelId already registered: m1"},
         {Kind::RegistryUnreadable, "Unable to open file: models/models.json", 500, "internal_error",
          "Unable to open file: models/models.json"},
         {Kind::RegistryMalformed, "type", 500, "internal_error", "type"},
         {Kind::RegistryUnwritable, "disk", 500, "internal_error", "disk"},
         {Kind::PropertiesUnreadable, "parse", 500, "internal_error", "failed to read properties.json: parse"},
         {Kind::PropertiesUnwritable, "disk", 500, "internal_error", "failed to write properties.json: disk"},
         {Kind::TooDeepToStore, "deep", 400, "bad_request", "deep"},
         {Kind::DownloadNotStopped, "m1", 409, "download_not_stopped",
          "the model's download did not stop within 10 s; nothing was deleted: m1"},
         {Kind::FilesUndeletable, "busy", 500, "internal_error", "failed to delete files: busy"}});
}

TEST(OutcomeTables, CatalogRefresh) {
    expectReplies<ModelLibraryError>(
        catalogRouteError,
        {{Kind::NotFound, "m1", 404, "model_not_found", "unknown modelId: m1"},
         {Kind::RegistryUnreadable, "why", 500, "internal_error", "why"},
         {Kind::RegistryUnwritable, "disk", 500, "internal_error", "disk"},
         {Kind::PropertiesUnwritable, "disk", 500, "internal_error", "failed to save properties.json: disk"},
         {Kind::TooDeepToStore, "deep", 400, "bad_request", "deep"}});
}

TEST(OutcomeTables, Downloads) {
    expectReplies<ModelLibraryError>(
        downloadRouteError,
        {{Kind::AlreadyDownloading, "m1", 409, "already_downloading", "already downloading"},
         {Kind::CatalogUnavailable, "down", 502, "catalog_fetch_failed", "failed to fetch catalog: down"},
         {Kind::NotInCatalog, "m1", 404, "model_not_found", "modelId not in catalog: m1"},
         {Kind::NoDownloadUrl, "m1", 502, "no_download_url", "no dnUrl in catalog"},
         {Kind::BadCatalogFile, "../x", 502, "bad_catalog_files", "invalid catalog files entry (filename/dnUrl): ../x"},
         {Kind::RegistryUnreadable, "why", 500, "internal_error", "cannot read models.json: why"},
         {Kind::RegistryMalformed, "type", 500, "internal_error", "bad models.json: type"},
         {Kind::AlreadyDownloaded, "m1", 409, "already_downloaded", "model already downloaded"},
         {Kind::FolderUnknown, "m1", 500, "internal_error", "model folder unknown: m1"},
         {Kind::JobNotStarted, "no thread", 500, "internal_error", "no thread"},
         {Kind::DownloadNotFound, "m1", 404, "download_not_found", "no download in progress: m1"},
         {Kind::DownloadNotActive, "paused", 409, "download_not_active", "not in downloading state: paused"}});
}

TEST(OutcomeTables, InstanceRecords) {
    const auto reply = [](const InstanceStoreError& error) { return nuvikRecordError(error, "n\xFF"); };
    expectReplies<InstanceStoreError>(
        reply,
        {{StoreKind::MissingMembers, "required", 400, "bad_request", "required"},
         {StoreKind::BadId, "one folder", 400, "bad_request", "one folder"},
         {StoreKind::AlreadyExists, "exists", 409, "nuvik_already_exists", "exists"},
         {StoreKind::RegistryUnreadable, "why", 500, "internal_error", "why"},
         {StoreKind::ModelNotFound, "no model", 404, "model_not_found", "no model"},
         {StoreKind::ModelNotDownloaded, "not yet", 409, "model_not_downloaded", "not yet"},
         {StoreKind::BadMember, "boolean", 400, "bad_request", "boolean"},
         {StoreKind::TooDeepToStore, "deep", 400, "bad_request", "deep"},
         {StoreKind::PropertiesNotCreated, "disk", 500, "internal_error", "disk"},
         {StoreKind::NotListed, "disk", 500, "internal_error", "disk"},
         {StoreKind::RegistryNotUpdated, "disk", 500, "internal_error", "disk"},
         {StoreKind::FolderNotDeleted, "busy", 500, "internal_error", "busy"},
         {StoreKind::PropertiesUnreadable, "parse", 500, "internal_error", "failed to read properties.json: parse"},
         {StoreKind::PatchNotAnObject, "object", 400, "bad_request", "object"},
         {StoreKind::BadPathMember, "folder name", 400, "bad_request", "folder name"},
         {StoreKind::PropertiesUnwritable, "disk", 500, "internal_error", "failed to write properties.json: disk"},
         // The id, made valid UTF-8, not the reader's text.
         {StoreKind::InstanceMissing, "Unable to open file", 404, "nuvik_not_found",
          "unknown nuvikId: n\xEF\xBF\xBD"}});
}

}  // namespace
}  // namespace ostrel
