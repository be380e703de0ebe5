#include "server/prompts/GptOssRenderer.h"

#include <utility>

#include "server/prompts/HarmonyToolNamespace.h"

namespace ostrel {
namespace {

constexpr std::string_view kIdentity = "You are ChatGPT, a large language model trained by OpenAI.";
constexpr std::string_view kChannelRule =
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.";
constexpr std::string_view kToolChannelRule = "\nCalls to these tools must go to the commentary channel: 'functions'.";

bool hasTools(const RenderOptions& options) {
    return options.tools.is_array() && !options.tools.empty();
}

void appendSystemMessage(std::string& prompt, const RenderOptions& options, const std::string& date) {
    prompt += "<|start|>system<|message|>";
    prompt += kIdentity;
    prompt += "\nKnowledge cutoff: 2024-06\nCurrent date: ";
    prompt += date;
    prompt += "\n\nReasoning: ";
    prompt += reasoningLevelName(options.noThinking ? 0 : options.thinkLevel);
    prompt += "\n\n";
    prompt += kChannelRule;
    if (hasTools(options)) prompt += kToolChannelRule;
    prompt += "<|end|>";
}

void appendDeveloperMessage(std::string& prompt, const std::string& instructions, const RenderOptions& options) {
    const bool tools = hasTools(options);
    if (instructions.empty() && !tools) return;
    prompt += "<|start|>developer<|message|>";
    if (!instructions.empty()) prompt += "# Instructions\n\n" + instructions + "\n\n";
    if (tools) prompt += "# Tools\n\n" + toolNamespace(options.tools);
    prompt += "<|end|>";
}

// True when an assistant message without a tool call (a final answer) follows `index`.
bool laterFinalAnswer(const std::vector<Json>& messages, size_t index) {
    for (size_t j = index + 1; j < messages.size(); ++j) {
        if (messages[j].value("role", std::string()) != "assistant") continue;
        ToolCall ignored;
        if (!extractToolCall(messages[j], ignored)) return true;
    }
    return false;
}

void appendToolCall(std::string& prompt, const ToolCall& call) {
    if (call.raw.find("<|message|>") != std::string::npos) {
        prompt += call.raw;
        prompt += "<|call|>";
        return;
    }
    prompt += "<|start|>assistant to=functions.";
    prompt += call.name;
    prompt += "<|channel|>commentary json<|message|>";
    prompt += call.arguments.empty() ? call.raw : call.arguments;
    prompt += "<|call|>";
}

}  // namespace

std::string_view reasoningLevelName(int32_t level) {
    if (level <= 0) return "low";
    if (level == 1) return "medium";
    return "high";
}

std::string localDateOf(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text, n);
}

std::string localDate() {
    return localDateOf(std::time(nullptr));
}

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

bool extractToolCall(const Json& message, ToolCall& call) {
    auto toolCalls = message.find("tool_calls");
    if (toolCalls != message.end() && toolCalls->is_array() && !toolCalls->empty()) {
        const Json* entry = &toolCalls->front();
        auto function = entry->find("function");
        if (function != entry->end() && function->is_object()) entry = &*function;
        call.name = entry->value("name", std::string());
        auto arguments = entry->find("arguments");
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
            call.name = parseToolRecipient(call.raw);
        }
        return true;
    }
    return false;
}

std::string toolArgumentsText(const Json& arguments) {
    if (arguments.is_null()) return "{}";
    if (arguments.is_string()) {
        const std::string& text = arguments.get_ref<const std::string&>();
        const Json parsed = Json::parse(text, nullptr, false, false);
        if (parsed.is_discarded()) return text;
        return spacedJsonText(parsed);
    }
    return spacedJsonText(arguments);
}

std::string parseToolRecipient(std::string_view rawCall) {
    constexpr std::string_view kRecipient = "to=functions.";
    const size_t at = rawCall.find(kRecipient);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = rawCall.substr(at + kRecipient.size());
    return std::string(rest.substr(0, rest.find_first_of(" <\t\n")));
}

GptOssRenderer::GptOssRenderer() : today_(localDate) {}

GptOssRenderer::GptOssRenderer(DateSource today) : today_(std::move(today)) {}

std::string GptOssRenderer::renderMessages(const std::vector<Json>& messages, const RenderOptions& options) const {
    std::string prompt;
    appendSystemMessage(prompt, options, today_());

    size_t first = 0;
    std::string instructions;
    if (!messages.empty()) {
        const std::string role = messages.front().value("role", std::string());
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
                const bool finalLater = laterFinalAnswer(messages, i);
                const std::string thinking = thinkingText(message);
                if (!thinking.empty() && !finalLater) {
                    prompt += "<|start|>assistant<|channel|>analysis<|message|>" + thinking + "<|end|>";
                }
                appendToolCall(prompt, call);
                lastToolName = call.name;
            } else {
                prompt += "<|start|>assistant<|channel|>final<|message|>" + messageContentText(message) + "<|end|>";
                lastToolName.clear();
            }
        } else if (role == "tool") {
            prompt += "<|start|>functions.";
            prompt += lastToolName.empty() ? "unknown" : lastToolName;
            prompt += " to=assistant<|channel|>commentary<|message|>";
            prompt += spacedJsonText(Json(messageContentText(message)));
            prompt += "<|end|>";
        } else if (role == "user") {
            prompt += "<|start|>user<|message|>" + messageContentText(message) + "<|end|>";
        }
    }
    prompt += "<|start|>assistant";
    if (options.noThinking) prompt += "<|channel|>final<|message|>";
    return prompt;
}

}  // namespace ostrel
