// The harmony "functions" namespace: the tools of a gpt-oss prompt written as typed function
// signatures, with descriptions as line comments and parameter schemas as type expressions.
#pragma once

#include <string>

#include "server/engines/NuvikLLMPrompt.h"
#include "server/foundation/Json.h"

namespace ostrel {

// The whole namespace text of a tools array, from "## functions" to
// "} // namespace functions". Throws the JSON library's type error for a definition that is
// not an object, or a "name" or "description" that is not a string.
std::string toolNamespace(const Json& tools);
// Appends the same text to a prompt. Each tool's declaration is client text as a whole: apart
// from fixed punctuation ("// ", "type ", " = ", "(_: {", "}) => any;") all of it comes from
// the definition. The namespace's head and foot are the template's.
void toolNamespace(RenderedPrompt& prompt, const Json& tools);

// The type expression of one JSON schema ("string", "number[]", "\"a\" | \"b\"", ...).
std::string schemaToTsType(const Json& schema);

// JSON text with ", " and ": " separators; strings keep non-ASCII characters, invalid UTF-8
// inside strings becomes U+FFFD (an invalid object key throws the type error).
std::string spacedJsonText(const Json& value);

}  // namespace ostrel
