// SPDX-License-Identifier: MIT
// The one reader of refusals.txt, for every harness: the Linux end-to-end
// test includes it, and refusal_rows (built for this machine) hands the rows
// to the Windows tests' CMake and scripts.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace radiohost::testing {

struct Refusal {
    std::string name;
    int status = 0;
    std::string message;
    std::string input;
    std::vector<std::string> arguments;  // after --port DEVICE
};

// Fields split as a shell splits them: double quotes group a field, and \"
// or \\ within them escape.
inline std::vector<std::string> SplitRefusalRow(const std::string &line) {
    std::vector<std::string> fields;
    std::string field;
    bool inField = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                field += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = inField = true;
        } else if (c == ' ' || c == '\t') {
            if (inField) {
                fields.push_back(field);
                field.clear();
                inField = false;
            }
        } else {
            field += c;
            inField = true;
        }
    }
    if (inField) {
        fields.push_back(field);
    }
    return fields;
}

// The table's standard input, where \n ends a line.
inline std::string WithNewlines(const std::string &text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            decoded += '\n';
            ++i;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Every row of the table. A row that cannot pass, named for the fault
// (MalformedRow, TableMissingOrEmpty), keeps a broken table visible to every
// harness instead of shrinking what they test.
inline std::vector<Refusal> ReadRefusals(const std::string &path) {
    std::ifstream file(path);
    std::vector<Refusal> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields = SplitRefusalRow(line);
        if (fields.size() < 4) {
            rows.push_back(Refusal{"MalformedRow", -1, line, "", {}});
            continue;
        }
        rows.push_back(Refusal{fields[0], std::stoi(fields[1]), fields[2], WithNewlines(fields[3]),
                               std::vector<std::string>(fields.begin() + 4, fields.end())});
    }
    if (rows.empty()) {
        rows.push_back(Refusal{"TableMissingOrEmpty", -1, path, "", {}});
    }
    return rows;
}

}  // namespace radiohost::testing
