// Turns __PRETTY_FUNCTION__ (g++: "static int ns::K<T>::S(int) [with T = int]", clang: "static int
// ns::K<int>::S(int) [T = int]") into the short qualified form the console prefix expects ("ns::K::S"), the same
// from either compiler.
#include <cstring>
#include <string>

#include "logging/Logger.h"

namespace qvlog_detail {
namespace {

// Position of the '(' that opens the parameter list ending at the last ')' of text, or npos.
size_t FindParameterListStart(const std::string& text) {
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::string::npos;
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
        if (text[i] == ')') {
            ++depth;
        } else if (text[i] == '(') {
            if (--depth == 0)
                return i;
        }
    }
    return std::string::npos;
}

// Start of the qualified name that ends at `end`, skipping a return type before it (clang writes a pointer or
// reference result against the name: "Channel *ns::F()").
size_t FindNameStart(const std::string& text, size_t end) {
    int depth = 0;
    size_t start = 0;
    for (size_t i = end; i-- > 0;) {
        char c = text[i];
        if (c == '>' || c == ')' || c == ']') {
            ++depth;
        } else if (c == '<' || c == '(' || c == '[') {
            --depth;
        } else if (c == ' ' && depth <= 0) {
            start = i + 1;
            break;
        }
    }
    while (start < end && (text[start] == '*' || text[start] == '&'))
        ++start;
    return start;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::string StripTemplateArguments(const std::string& name) {
    std::string out;
    int depth = 0;
    for (char c : name) {
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    return out;
}

// An "operator" token that names a function, not part of an identifier such as "my_operator".
size_t FindOperatorToken(const std::string& text) {
    size_t pos = text.rfind("operator");
    while (pos != std::string::npos) {
        bool startOk = pos == 0 || text[pos - 1] == ':' || text[pos - 1] == ' ';
        char next = pos + 8 < text.size() ? text[pos + 8] : '\0';
        bool endOk = !(isalnum(static_cast<unsigned char>(next)) || next == '_');
        if (startOk && endOk)
            return pos;
        if (pos == 0)
            break;
        pos = text.rfind("operator", pos - 1);
    }
    return std::string::npos;
}

}  // namespace

std::string NormalizeFunctionName(const char* prettyFunction) {
    if (prettyFunction == nullptr)
        return std::string();
    std::string text(prettyFunction);

    // Template parameter bindings: " [with T = int]" (g++), " [T = int]" (clang).
    size_t bindings = text.rfind(" [with ");
    if (bindings == std::string::npos)
        bindings = text.rfind(" [");
    if (bindings != std::string::npos && text.back() == ']' && text.find(" = ", bindings) != std::string::npos)
        text.erase(bindings);

    // clang's name of the anonymous namespace, as g++ writes it.
    ReplaceAll(text, "(anonymous namespace)", "{anonymous}");

    // A lambda: "<enclosing function>::<lambda(args)>" (g++), "<enclosing function>::(anonymous class)::operator()
    // (args) const" (clang 14) or "...::(lambda at FILE:LINE:COLUMN)::operator()..." (later clang).
    for (const char* marker : {"::<lambda", "::(anonymous class)::", "::(lambda at "}) {
        size_t lambda = text.find(marker);
        if (lambda != std::string::npos)
            return NormalizeFunctionName(text.substr(0, lambda).c_str()) + "::<lambda>::operator()";
    }

    size_t open = FindParameterListStart(text);
    std::string head = open == std::string::npos ? text : text.substr(0, open);
    while (!head.empty() && head.back() == ' ')
        head.pop_back();

    size_t op = FindOperatorToken(head);
    std::string name;
    if (op != std::string::npos) {
        size_t start = FindNameStart(head, op);
        name = StripTemplateArguments(head.substr(start, op - start)) + head.substr(op);
    } else {
        size_t start = FindNameStart(head, head.size());
        name = StripTemplateArguments(head.substr(start));
    }
    return name.empty() ? text : name;
}

const char* InternFunctionName(const char* prettyFunction) {
    // One allocation per call site, kept for the life of the process.
    return strdup(NormalizeFunctionName(prettyFunction).c_str());
}

}  // namespace qvlog_detail
