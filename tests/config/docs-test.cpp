// The documents that describe the configuration, held to the fields the code declares: README's
// table, the manual page's field list, table and variables, and every sample file (README's,
// the manual page's and dist/config.yaml, which must hold every field at its default).
#include <lumaris/config/config.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readSource(const std::string& name) {
  std::ifstream in(std::filesystem::path(LUMARIS_SOURCE_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The text from the line that is begin up to (not including) the next line that starts with end.
std::string section(const std::string& text, const std::string& begin, const std::string& end) {
  std::size_t from = text.find("\n" + begin + "\n");
  if (from == std::string::npos) return "";
  from += begin.size() + 2;
  std::size_t to = text.find("\n" + end, from - 1);
  return text.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from);
}

std::string name(const config::Field& field) {
  return std::string(field.group) + "." + std::string(field.key);
}

// Plain text as roff prints it: a backslash and a hyphen escaped, a leading control character
// made ordinary.
std::string roff(std::string_view text) {
  std::string out = text.starts_with('.') || text.starts_with('\'') ? "\\&" : "";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}
std::string unroff(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      if (next == 'e') out += '\\';
      if (next == '-') out += '-';
      continue;  // \& prints nothing
    }
    out += text[i];
  }
  return out;
}

// The fields that text, decoded as a configuration file, sets: absent fields keep a mark.
std::vector<std::string> presentFields(const std::string& text, config::Configuration& record) {
  const std::string absent = "\x01";
  for (const config::Field& field : config::kFields) field.in(record) = absent;
  error::Result<> decoded = config::Decode(text, record);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message) << "\n" << text;
  std::vector<std::string> out;
  for (const config::Field& field : config::kFields) {
    if (field.in(record) != absent) out.push_back(name(field));
  }
  return out;
}

std::vector<std::string> allFields() {
  std::vector<std::string> out;
  for (const config::Field& field : config::kFields) out.push_back(name(field));
  return out;
}

TEST(ConfigDocs, ReadmeTable) {
  std::vector<std::string> expected = {
      "| field | first variable | second variable | default | meaning |",
      "|---|---|---|---|---|",
  };
  for (const config::Field& field : config::kFields) {
    const auto [first, second] = config::Variables(field);
    expected.push_back("| `" + name(field) + "` | `" + first + "` | `" + second + "` | `" +
                       std::string(field.defaultValue) + "` | " + std::string(field.description) +
                       " |");
  }
  std::vector<std::string> table;
  for (const std::string& line :
       lines(section(readSource("README.md"), "## Configuration", "## "))) {
    if (line.starts_with("|")) table.push_back(line);
  }
  EXPECT_EQ(table, expected);
}

TEST(ConfigDocs, ManualPage) {
  const std::string page = readSource("dist/lumaris.1.in");
  const std::string configuration = section(page, ".SH CONFIGURATION", ".SH ");

  // The field list: ".TP", ".B Group.Key", then the description up to the next request.
  std::vector<std::string> listed;
  std::vector<std::string> expectedList;
  const std::vector<std::string> text = lines(configuration);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != ".TP" || !text[i + 1].starts_with(".B ")) continue;
    std::string entry = text[i + 1].substr(3) + ":";
    for (i += 2; i < text.size() && !text[i].starts_with("."); ++i) entry += " " + text[i];
    --i;
    listed.push_back(entry);
  }
  for (const config::Field& field : config::kFields) {
    expectedList.push_back(name(field) + ": " + roff(field.description));
  }
  EXPECT_EQ(listed, expectedList);

  std::vector<std::string> table;
  for (const std::string& line : lines(section(configuration, ".TS", ".TE"))) table.push_back(line);
  std::vector<std::string> expectedTable = {"l l l l.",
                                            "Field\tFirst variable\tSecond variable\tDefault"};
  std::string environment = ".BR";
  for (const config::Field& field : config::kFields) {
    const auto [first, second] = config::Variables(field);
    expectedTable.push_back(roff(name(field)) + "\t" + roff(first) + "\t" + roff(second) + "\t" +
                            roff(field.defaultValue));
    environment +=
        (environment == ".BR" ? " " : " \", \" ") + roff(first) + " \", \" " + roff(second);
  }
  EXPECT_EQ(table, expectedTable);
  EXPECT_NE(section(page, ".SH ENVIRONMENT", ".SH ").find(".TP\n" + environment + "\n"),
            std::string::npos)
      << environment;
}

TEST(ConfigDocs, SamplesHoldEveryField) {
  config::Configuration record;
  const std::string readme = section(readSource("README.md"), "## Configuration", "## ");
  EXPECT_EQ(presentFields(section(readme, "```yaml", "```"), record), allFields()) << "README.md";
  const std::string page = readSource("dist/lumaris.1.in");
  const std::string example = section(section(page, ".SH CONFIGURATION", ".SH "), ".EX", ".EE");
  EXPECT_EQ(presentFields(unroff(example), record), allFields()) << "lumaris.1.in";

  // The packaged file shows the defaults: the service it configures behaves as one without it.
  EXPECT_EQ(presentFields(readSource("dist/config.yaml"), record), allFields()) << "config.yaml";
  for (const config::Field& field : config::kFields) {
    EXPECT_EQ(field.in(record), field.defaultValue) << name(field);
  }
}

}  // namespace
