/*
 * Writes a conversation as harmony messages: a system message, an optional developer message with
 * instructions and tools, the conversation in order and an open assistant header. Template markers
 * are added straight to prompt.text, while message texts, tool names and arguments go through
 * appendClientText. Thinking and tool calls are read from either of two shapes, top-level fields
 * or typed content parts. Between messages the loop carries one piece of state, the name of the
 * last called tool, which a tool result needs for its header.
 */
#include "server/prompts/GptOssRenderer.h"

#include <utility>

#include "server/foundation/Json.h"
#include "server/foundation/Text.h"
#include "server/prompts/HarmonyToolNamespace.h"

namespace ostrel {
namespace {

constexpr std::string_view kIdentity = "You are ChatGPT, a large language model trained by OpenAI.";
constexpr std::string_view kChannelRule =
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.";
constexpr std::string_view kToolChannelRule = "\nCalls to these tools must go to the commentary channel: 'functions'.";
constexpr std::string_view kStart = "<|start|>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kEnd = "<|end|>";
constexpr std::string_view kCall = "<|call|>";
// The markers that a replayed call's header may hold besides its words.
constexpr std::string_view kHeaderMarkers[] = {"<|channel|>", "<|constrain|>"};

bool hasTools(const RenderOptions& options) {
    return options.tools.is_array() && !options.tools.empty();
}

void appendSystemMessage(RenderedPrompt& prompt, const RenderOptions& options, const std::string& date) {
    std::string& text = prompt.text;
    text += "<|start|>system<|message|>";
    text += kIdentity;
    text += "\nKnowledge cutoff: 2024-06\nCurrent date: ";
    text += date;
    text += "\n\nReasoning: ";
    // noThinking is passed as level 0, so it reads "low" whatever thinkLevel says.
    text += reasoningLevelName(options.noThinking ? 0 : options.thinkLevel);
    text += "\n\n";
    text += kChannelRule;
    if (hasTools(options)) text += kToolChannelRule;
    text += kEnd;
}

void appendDeveloperMessage(RenderedPrompt& prompt, const std::string& instructions, const RenderOptions& options) {
    const bool tools = hasTools(options);
    // With neither instructions nor tools the whole message is left out, rather than written
    // empty.
    if (instructions.empty() && !tools) return;
    prompt.text += "<|start|>developer<|message|>";
    if (!instructions.empty()) {
        prompt.text += "# Instructions\n\n";
        appendClientText(prompt, instructions);
        prompt.text += "\n\n";
    }
    if (tools) {
        prompt.text += "# Tools\n\n";
        toolNamespace(prompt, options.tools);
    }
    prompt.text += kEnd;
}

// "<|start|>" + header + "<|message|>" + the client's text + `end`.
void appendMessage(RenderedPrompt& prompt, std::string_view header, std::string_view text, std::string_view end) {
    prompt.text += kStart;
    prompt.text += header;
    prompt.text += kMessage;
    appendClientText(prompt, text);
    prompt.text += end;
}

// True when an assistant message without a tool call (a final answer) follows `index`.
bool laterFinalAnswer(const std::vector<Json>& messages, size_t index) {
    // The search runs to the end of the conversation and passes over user messages, so an answer
    // in a much later turn counts too.
    for (size_t j = index + 1; j < messages.size(); ++j) {
        if (messages[j].value("role", std::string()) != "assistant") continue;
        ToolCall ignored;
        if (!extractToolCall(messages[j], ignored)) return true;
    }
    return false;
}

// A call replayed as the assembler read it: "<|start|>", a header, "<|message|>" and the
// arguments. The start marker, the header's channel and constrain markers and the message
// marker stay markers; the header's words and the arguments are client text, so a replayed
// call can neither end its message nor open another one.
void appendRawCall(RenderedPrompt& prompt, std::string_view raw) {
    // The caller must have checked that the message marker is present. With npos the body offset
    // further down would wrap around.
    const size_t body = raw.find(kMessage);
    std::string_view header = raw.substr(0, body);
    if (startsWith(header, kStart)) {
        prompt.text += kStart;
        header.remove_prefix(kStart.size());
    }
    while (!header.empty()) {
        // Finds the nearest of the header markers. npos is the largest size_t, so a marker that is
        // absent never wins. The header "assistant to=functions.f<|channel|>commentary" gives
        // words, marker, words.
        size_t at = std::string_view::npos;
        std::string_view marker;
        for (std::string_view candidate : kHeaderMarkers) {
            const size_t found = header.find(candidate);
            if (found < at) {
                at = found;
                marker = candidate;
            }
        }
        // Without a marker left, at is npos and this takes the whole rest, after which the loop
        // ends.
        appendClientText(prompt, header.substr(0, at));
        if (at == std::string_view::npos) break;
        prompt.text += marker;
        header.remove_prefix(at + marker.size());
    }
    prompt.text += kMessage;
    // Only the first message marker splits the call; a second one inside the arguments is part of
    // the client's text.
    appendClientText(prompt, raw.substr(body + kMessage.size()));
    prompt.text += kCall;
}

void appendToolCall(RenderedPrompt& prompt, const ToolCall& call) {
    // Raw text with a message marker has a header of its own and is replayed with it. Otherwise
    // the header is built from the name.
    if (call.raw.find(kMessage) != std::string::npos) {
        appendRawCall(prompt, call.raw);
        return;
    }
    prompt.text += "<|start|>assistant to=functions.";
    appendClientText(prompt, call.name);
    prompt.text += "<|channel|>commentary json";
    prompt.text += kMessage;
    // extractToolCall leaves the arguments unset for a part that has only raw text, so that text
    // becomes the body.
    appendClientText(prompt, call.arguments.empty() ? call.raw : call.arguments);
    prompt.text += kCall;
}

}  // namespace

// Levels outside the range are clamped: -1 reads "low" and 5 reads "high".
std::string_view reasoningLevelName(int32_t level) {
    if (level <= 0) return "low";
    if (level == 1) return "medium";
    return "high";
}

std::string localDateOf(std::time_t when) {
    std::tm local{};
    // localtime_r fills the caller's own struct, whereas localtime returns storage that other
    // calls may overwrite.
    localtime_r(&when, &local);
    char text[32];
    // strftime returns the length without the terminator, 10 for "2024-06-01", well within the
    // buffer.
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text, n);
}

std::string localDate() {
    return localDateOf(std::time(nullptr));
}

// A string in the top-level "thinking" field wins, even an empty one. Otherwise the first content
// part of type "thinking" is used and later ones are ignored.
std::string thinkingText(const Json& message) {
    auto thinking = message.find("thinking");
    if (thinking != message.end() && thinking->is_string()) return thinking->get<std::string>();
    if (!message.is_object()) return {};
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return {};
    for (const Json& part : *content) {
        if (part.is_object() && part.value("type", std::string()) == "thinking") {
            return part.value("thinking", std::string());
        }
    }
    return {};
}

// Takes the first call only, from "tool_calls" if that list has entries, else from the first
// "tool_use" part. When it returns false, `call` is unchanged, and the caller treats the message
// as a final answer.
bool extractToolCall(const Json& message, ToolCall& call) {
    auto toolCalls = message.find("tool_calls");
    if (toolCalls != message.end() && toolCalls->is_array() && !toolCalls->empty()) {
        const Json* entry = &toolCalls->front();
        auto function = entry->find("function");
        // The name and arguments may sit in a nested "function" object or directly in the entry;
        // both are read by the same code from here on.
        if (function != entry->end() && function->is_object()) entry = &*function;
        call.name = entry->value("name", std::string());
        auto arguments = entry->find("arguments");
        // Missing arguments are passed as null, which becomes "{}".
        call.arguments = toolArgumentsText(arguments != entry->end() ? *arguments : Json());
        return true;
    }
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return false;
    for (const Json& part : *content) {
        if (!part.is_object() || part.value("type", std::string()) != "tool_use") continue;
        auto name = part.find("name");
        if (name != part.end()) {
            call.name = name->get<std::string>();
            auto input = part.find("input");
            call.arguments = toolArgumentsText(input != part.end() ? *input : Json());
        } else {
            call.raw = part.value("raw", std::string());
            // The name is read out of the raw call because the header of the following tool result
            // needs it.
            call.name = parseToolRecipient(call.raw);
        }
        return true;
    }
    return false;
}

// Arguments given as a JSON string are parsed and written again, so a call gets the same spacing
// whether its arguments came as an object or as text. A string that is not JSON is kept unchanged.
std::string toolArgumentsText(const Json& arguments) {
    if (arguments.is_null()) return "{}";
    if (arguments.is_string()) {
        const std::string& text = arguments.get_ref<const std::string&>();
        const Json parsed = parseJson(text, false, false);
        if (parsed.is_discarded()) return text;
        return spacedJsonText(parsed);
    }
    return spacedJsonText(arguments);
}

// The name runs to the next whitespace or "<": "to=functions.lookup<|channel|>" gives "lookup".
// Without the prefix the result is empty, and a following tool result is then labelled "unknown".
std::string parseToolRecipient(std::string_view rawCall) {
    constexpr std::string_view kRecipient = "to=functions.";
    const size_t at = rawCall.find(kRecipient);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = rawCall.substr(at + kRecipient.size());
    return std::string(rest.substr(0, rest.find_first_of(" <\t\n")));
}

GptOssRenderer::GptOssRenderer() : today_(localDate) {}

// Takes the date from the given source instead of the clock, so a fixed source yields repeatable
// prompts.
GptOssRenderer::GptOssRenderer(DateSource today) : today_(std::move(today)) {}

RenderedPrompt GptOssRenderer::renderPrompt(const std::vector<Json>& messages, const RenderOptions& options) const {
    RenderedPrompt prompt;
    prompt.textLimit = options.maxTextBytes;
    // The date is asked for on each render, not at construction, so a renderer kept past midnight
    // writes the new day.
    appendSystemMessage(prompt, options, today_());

    size_t first = 0;
    std::string instructions;
    if (!messages.empty()) {
        const std::string role = messages.front().value("role", std::string());
        // Only a leading message is taken as instructions, and the loop then starts behind it.
        if (role == "system" || role == "developer") {
            instructions = messageContentText(messages.front());
            first = 1;
        }
    }
    appendDeveloperMessage(prompt, instructions, options);

    std::string lastToolName;
    for (size_t i = first; i < messages.size(); ++i) {
        const Json& message = messages[i];
        const std::string role = message.value("role", std::string("user"));
        if (role == "assistant") {
            ToolCall call;
            if (extractToolCall(message, call)) {
                // The thinking before a call is replayed only while no final answer follows. In
                // user, call, tool result it is written; once an answer is appended, the next
                // render leaves it out.
                const bool finalLater = laterFinalAnswer(messages, i);
                const std::string thinking = thinkingText(message);
                if (!thinking.empty() && !finalLater) appendMessage(prompt, "assistant<|channel|>analysis", thinking, kEnd);
                appendToolCall(prompt, call);
                // The name survives tool results and user messages, so several results after one
                // call share it; a final answer clears it.
                lastToolName = call.name;
            } else {
                appendMessage(prompt, "assistant<|channel|>final", messageContentText(message), kEnd);
                lastToolName.clear();
            }
        } else if (role == "tool") {
            prompt.text += "<|start|>functions.";
            if (lastToolName.empty()) {
                prompt.text += "unknown";
            } else {
                appendClientText(prompt, lastToolName);
            }
            prompt.text += " to=assistant<|channel|>commentary";
            prompt.text += kMessage;
            // Wrapping the text in a Json string makes the result a quoted, escaped JSON string,
            // even when the tool returned JSON itself.
            appendClientText(prompt, spacedJsonText(Json(messageContentText(message))));
            prompt.text += kEnd;
        } else if (role == "user") {
            // Other roles write nothing in this loop.
            appendMessage(prompt, "user", messageContentText(message), kEnd);
        }
    }
    // GptOssMessageAssembler::primeFromRawPrompt recognizes this exact ending and starts in the
    // header, where the model names its own channel.
    prompt.text += "<|start|>assistant";
    // With the final channel already opened the prompt no longer ends in the bare header, so the
    // assembler starts in message content.
    if (options.noThinking) prompt.text += "<|channel|>final<|message|>";
    return prompt;
}

std::string GptOssRenderer::renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const {
    return renderPrompt(messages, options).text;
}

}  // namespace ostrel
