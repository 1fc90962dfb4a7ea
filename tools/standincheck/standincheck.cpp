// standincheck: writes a C++ translation unit that holds every function our
// platform stand-in headers declare against the real Windows headers. For
// each declaration of a header's non-Windows branch it declares the same
// function again in a namespace of its own, takes the address of the real
// function and assigns it to a pointer of our declaration's type; the
// Windows build compiles the unit, so a parameter, result or calling
// convention that differs from the real header's is a compile error at our
// header's line (the unit carries #line directives). Names the real headers
// define as macros are left out: there is no function to compare.
//
//   standincheck SOURCE_ROOT OUT.cpp [--known NAME]... HEADER...
//
// Headers are relative to SOURCE_ROOT; one without a `_WIN32` branch stands
// in for no real header and is left out. A name given with --known is a
// difference already known, listed in the unit but not compared.
//
// Only the branch of `#ifdef _WIN32` / `#if defined(_WIN32)` ... `#else` is
// read; function bodies, records, namespaces and other blocks are skipped,
// `extern "C" { }` is looked through.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Line {
    int number;
    std::string text;
};

struct Declaration {
    int line;
    std::string name;
    std::string text;
};

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The directive of a preprocessor line ("if", "ifdef", "else", ...), or "".
std::string directive(const std::string& line) {
    const std::string t = trim(line);
    if (t.empty() || t[0] != '#') return {};
    std::size_t i = 1;
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    std::size_t e = i;
    while (e < t.size() && std::isalpha(static_cast<unsigned char>(t[e]))) ++e;
    return t.substr(i, e - i);
}

bool opensWindowsBranch(const std::string& line) {
    static const std::regex windows(R"(^\s*#\s*(ifdef\s+_WIN32|if\s+defined\s*\(?\s*_WIN32\s*\)?)\s*(//.*)?$)");
    return std::regex_match(line, windows);
}

// The lines of the non-Windows branches of the file's top-level `_WIN32`
// conditionals, without preprocessor lines.
std::vector<Line> standInLines(const std::vector<std::string>& lines) {
    std::vector<Line> out;
    int depth = 0, branchDepth = -1;
    bool inStandIn = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string d = directive(lines[i]);
        if (d == "if" || d == "ifdef" || d == "ifndef") {
            if (branchDepth < 0 && depth == 1 && opensWindowsBranch(lines[i])) branchDepth = depth + 1;
            if (branchDepth < 0 && depth == 0 && opensWindowsBranch(lines[i])) branchDepth = depth + 1;
            ++depth;
        } else if (d == "else" && depth == branchDepth) {
            inStandIn = true;
        } else if (d == "elif" && depth == branchDepth) {
            inStandIn = false;
        } else if (d == "endif") {
            if (depth == branchDepth) inStandIn = false, branchDepth = -1;
            --depth;
        } else if (d.empty() && inStandIn) {
            out.push_back({int(i + 1), lines[i]});
        }
    }
    return out;
}

std::vector<Declaration> declarations(const std::vector<Line>& lines) {
    // Comments out, one character stream with the line of each character.
    std::string text;
    std::vector<int> lineOf;
    bool block = false;
    for (const Line& l : lines) {
        const std::string& s = l.text;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (block) {
                if (s.compare(i, 2, "*/") == 0) block = false, ++i;
                continue;
            }
            if (s.compare(i, 2, "//") == 0) break;
            if (s.compare(i, 2, "/*") == 0) {
                block = true, ++i;
                continue;
            }
            text += s[i];
            lineOf.push_back(l.number);
        }
        text += ' ';
        lineOf.push_back(l.number);
    }

    static const std::regex function(R"(^([^()]*[\s*&])([A-Za-z_]\w*)\s*\((.*)\)\s*$)");
    static const char* const notFunctions[] = {"typedef",   "using",     "struct", "class",         "union",
                                               "enum",      "constexpr", "inline", "static",        "template",
                                               "namespace", "friend",    "return", "extern \"C++\""};
    // The emulated kernel's allocators take the caller's place for their leak
    // report, as a last parameter the compiler fills in: calls read the same
    // as against the real kernel, so the comparison leaves it out.
    static const std::regex sourceSite(R"(,\s*std::source_location\s+\w+\s*=\s*std::source_location::current\(\))");
    std::vector<Declaration> out;
    std::string statement;
    int statementLine = 0, skipDepth = 0;
    std::vector<bool> transparent;  // per open brace: an extern "C" block
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (skipDepth > 0) {
            if (c == '{') ++skipDepth;
            if (c == '}' && --skipDepth == 0) statement.clear();
            continue;
        }
        if (c == '{') {
            if (trim(statement) == "extern \"C\"") {
                transparent.push_back(true);
                statement.clear();
            } else {
                skipDepth = 1;  // a record, a body, a namespace: not a declaration
            }
            continue;
        }
        if (c == '}') {
            if (!transparent.empty()) transparent.pop_back();
            statement.clear();
            continue;
        }
        if (c == ';') {
            const std::string s = trim(std::regex_replace(statement, std::regex(R"(\s+)"), " "));
            statement.clear();
            bool skip = s.empty();
            for (const char* word : notFunctions) skip = skip || startsWith(s, word);
            std::smatch m;
            if (!skip && std::regex_match(s, m, function) && m[2] != "operator")
                out.push_back({statementLine, m[2], std::regex_replace(s, sourceSite, "") + ";"});
            continue;
        }
        if (trim(statement).empty() && !std::isspace(static_cast<unsigned char>(c))) statementLine = lineOf[i];
        statement += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: standincheck SOURCE_ROOT OUT.cpp [--known NAME]... HEADER...\n");
        return 2;
    }
    const std::string root = argv[1];
    std::vector<std::string> known, headers;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--known" && i + 1 < argc)
            known.push_back(argv[++i]);
        else
            headers.push_back(argv[i]);
    }

    std::ostringstream includes, checks;
    int count = 0, stand_ins = 0;
    for (const std::string& header : headers) {
        std::ifstream in(root + "/" + header);
        if (!in) {
            std::fprintf(stderr, "standincheck: %s: cannot read\n", header.c_str());
            return 2;
        }
        std::vector<std::string> lines;
        bool windowsBranch = false;
        for (std::string l; std::getline(in, l);) {
            windowsBranch = windowsBranch || opensWindowsBranch(l);
            lines.push_back(l);
        }
        if (!windowsBranch) continue;  // no stand-in of a real header
        ++stand_ins;
        includes << "#include \"" << header << "\"\n";
        for (const Declaration& d : declarations(standInLines(lines))) {
            if (std::find(known.begin(), known.end(), d.name) != known.end()) {
                checks << "\n// " << d.name << " (" << header << ":" << d.line
                       << "): a known difference from the real header, not compared.\n";
                continue;
            }
            ++count;
            const std::string where = "#line " + std::to_string(d.line) + " \"" + header + "\"\n";
            checks << "\n#if !defined(" << d.name << ")\nnamespace zq_standin_" << count << " {\n"
                   << where << d.text << "\n}\n"
                   << where << "[[maybe_unused]] static const decltype(&zq_standin_" << count << "::" << d.name
                   << ") zq_real_" << count << " = &::" << d.name << ";\n#endif\n";
        }
    }
    std::ostringstream unit;
    unit << "// Generated by tools/standincheck from " << stand_ins << " stand-in headers: " << count
         << " declarations against the real headers.\n"
         << includes.str() << checks.str();

    const std::string path = argv[2];
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << unit.str();
        if (!out.flush()) {
            std::fprintf(stderr, "standincheck: %s: cannot write\n", temporary.c_str());
            return 2;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "standincheck: %s: cannot write\n", path.c_str());
        return 2;
    }
    return 0;
}
