// Reads vocabulary.md, the copy of the protocol's command and option tables
// that the catalogue tests check the library against. It shares nothing with
// the library's own tables (cpp/catalogue/*.def): a number typed wrong in one
// of the two shows up as a difference.
#ifndef ORVEX_TESTS_CATALOGUE_VOCABULARY_H
#define ORVEX_TESTS_CATALOGUE_VOCABULARY_H

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vocab {

enum class Kind { kGet, kSet, kCall };
enum class Width { kNone, k8, k16, k32, kBytes, kList };
enum class Sub { kNone, kArgument, kFixed };

// One method of one class, as the tables name it.
struct Method {
    std::string cls;    // "PortClass"
    int command = 0;    // the class's command code
    int option = 0;     // option code
    std::string method; // "getEnabled"
    Kind kind = Kind::kGet;
    Width width = Width::kNone;
    bool isSigned = false; // i32
    Sub sub = Sub::kNone;
    int fixedSub = 0;  // the subindex of Sub::kFixed
    std::string value; // the table's value column as written ("u8, subindex")

    std::string label() const { return cls + "::" + method; }
};

struct Vocabulary {
    std::map<std::string, int> commands; // class -> command code, from the command table
    std::vector<Method> methods;         // every method of every option table, in table order
    std::string error;                   // why reading failed; empty when it worked
};

inline std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t`");
    const size_t e = s.find_last_not_of(" \t`");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

inline std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '|')) out.push_back(trim(cell));
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Reads the value column: "u8", "i32, subindex", "u32, subindex const 0x80", "u32 list", "bytes", "none".
inline bool parseValue(const std::string& text, Method& m) {
    std::string type = text, rest;
    const size_t comma = text.find(',');
    if (comma != std::string::npos) {
        type = trim(text.substr(0, comma));
        rest = trim(text.substr(comma + 1));
    }
    if (type == "u8")
        m.width = Width::k8;
    else if (type == "u16")
        m.width = Width::k16;
    else if (type == "u32")
        m.width = Width::k32;
    else if (type == "i32")
        m.width = Width::k32, m.isSigned = true;
    else if (type == "bytes")
        m.width = Width::kBytes;
    else if (type == "u32 list")
        m.width = Width::kList;
    else if (type == "none")
        m.width = Width::kNone;
    else
        return false;
    if (rest.empty()) return true;
    if (rest == "subindex") {
        m.sub = Sub::kArgument;
        return true;
    }
    const std::string fixed = "subindex const ";
    if (rest.compare(0, fixed.size(), fixed) != 0) return false;
    const std::string number = rest.substr(fixed.size());
    size_t used = 0;
    m.fixedSub = int(std::stoul(number, &used, 0));
    m.sub = Sub::kFixed;
    return used == number.size();
}

inline Vocabulary read(const std::string& path) {
    Vocabulary v;
    std::ifstream in(path);
    if (!in) {
        v.error = "cannot open " + path;
        return v;
    }
    std::string line, cls;
    int command = -1, lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string where = path + ":" + std::to_string(lineNo) + ": ";
        if (line.size() > 4 && line[0] == '`' && line.find("` (command ") != std::string::npos) {
            // "`PortClass` (command 37):"
            const size_t close = line.find('`', 1);
            cls = line.substr(1, close - 1);
            command = std::stoi(line.substr(line.find("(command ") + 9));
        } else if (line.size() > 3 && line[0] == '|' && line[2] == '`') {
            // "| `PortClass` | 37 |" in the command table
            const std::vector<std::string> c = cells(line);
            if (c.size() != 2) {
                v.error = where + "not a command row";
                return v;
            }
            v.commands[c[0]] = std::stoi(c[1]);
        } else if (line.size() > 3 && line[0] == '|' && line[2] >= '0' && line[2] <= '9') {
            // "| 5 | `getEnabled` | `setEnabled` | u8 |" in an option table
            const std::vector<std::string> c = cells(line);
            if (c.size() != 4 || cls.empty()) {
                v.error = where + "not an option row";
                return v;
            }
            Method base;
            base.cls = cls;
            base.command = command;
            base.option = std::stoi(c[0]);
            base.value = c[3];
            if (!parseValue(c[3], base)) {
                v.error = where + "unknown value '" + c[3] + "'";
                return v;
            }
            if (c[1] != "—") {
                Method r = base;
                r.kind = Kind::kGet;
                r.method = c[1];
                v.methods.push_back(r);
            }
            if (c[2] != "—") {
                std::stringstream names(c[2]);
                std::string name;
                while (std::getline(names, name, ',')) {
                    Method w = base;
                    w.kind = base.width == Width::kNone ? Kind::kCall : Kind::kSet;
                    w.method = trim(name);
                    v.methods.push_back(w);
                }
            }
        }
    }
    if (v.commands.empty() || v.methods.empty()) v.error = path + ": no tables found";
    return v;
}

// vocabulary.md beside this header.
inline const Vocabulary& get() {
    static const Vocabulary v = [] {
        std::string here = __FILE__;
        return read(here.substr(0, here.find_last_of('/') + 1) + "vocabulary.md");
    }();
    return v;
}

} // namespace vocab

#endif
