// Checks the table the user-facing option lists are made from
// (packaging/startup_options.txt: "help startup_options" of the server and
// the man page) against the client itself: the file must be what the
// client's option rows generate, every form it shows must be accepted by
// StartupOptions::ProcessArg, and every flag in the client's registry must
// have a row, so the help can neither advertise a form that ends in
// "Unknown startup option" nor leave an option out. Also checks what lets
// the order of the rows be the server's order: no form belongs to two rows.
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/options_test_util.h"

namespace strel {
namespace {

using options_test::ScopedEnv;

std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in.good()) << "cannot read " << relative;
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// The first field of every row of the table, in order.
std::vector<std::string> TableForms() {
  std::istringstream in(ReadSourceFile("packaging/startup_options.txt"));
  std::vector<std::string> forms;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    forms.push_back(line.substr(0, line.find('\t')));
  }
  return forms;
}

// What a user would type for one table form: "--[no]x" gives "--x" and
// "--nox"; "--x=<a|b>" gives "--x=a" and "--x=b"; any other "--x=<value>"
// gives "--x=1" ("1" passes every numeric check); a fixed value, as in
// "--x=json", is typed as it is.
std::vector<std::string> TypedForms(const std::string& form) {
  const std::string both = "--[no]";
  if (form.compare(0, both.size(), both) == 0) {
    const std::string name = form.substr(both.size());
    return {"--" + name, "--no" + name};
  }
  const size_t eq = form.find('=');
  if (eq == std::string::npos) {
    return {form};
  }
  const std::string option = form.substr(0, eq + 1);
  const std::string placeholder = form.substr(eq + 1);
  if (placeholder.empty() || placeholder[0] != '<') {
    return {form};
  }
  if (placeholder.find('|') == std::string::npos) {
    return {option + "1"};
  }
  std::vector<std::string> typed;
  std::istringstream choices(placeholder.substr(1, placeholder.size() - 2));
  std::string choice;
  while (std::getline(choices, choice, '|')) {
    typed.push_back(option + choice);
  }
  return typed;
}

// The flag name a typed form belongs to ("--nobatch" -> "batch" when
// "batch" is registered, "--output_base=1" -> "output_base").
std::string NameOf(const std::string& typed,
                   const std::set<std::string>& names) {
  if (names.count(typed.substr(2)) != 0) {
    return typed.substr(2);  // a form with its fixed value: "list_servers=json"
  }
  std::string name = typed.substr(2, typed.find('=') - 2);
  if (names.count(name) == 0 && name.compare(0, 2, "no") == 0) {
    name = name.substr(2);
  }
  return name;
}

class StartupOptionsTableTest : public testing::Test {
 protected:
  StartupOptionsTableTest() : test_tmpdir_("TEST_TMPDIR", std::nullopt) {}

  // A fresh record per option, so that one option cannot refuse another
  // (a second --invocation_policy is refused).
  int Process(const std::string& arg, std::string* error) {
    StartupOptions options(&layout_);
    bool is_space_separated = false;
    return options.ProcessArg(arg, "", "", &is_space_separated, error);
  }

  std::set<std::string> RegisteredNames() {
    StartupOptions options(&layout_);
    std::set<std::string> names;
    for (const auto& flag : options.valid_startup_flags) {
      if (auto* n = dynamic_cast<const NullaryStartupFlag*>(flag.get())) {
        names.insert(n->name());
      } else if (auto* u = dynamic_cast<const UnaryStartupFlag*>(flag.get())) {
        names.insert(u->name());
      }
    }
    return names;
  }

  ScopedEnv test_tmpdir_;
  WorkspaceLayout layout_;
};

TEST_F(StartupOptionsTableTest, EveryFormTheHelpShowsIsAccepted) {
  const std::vector<std::string> forms = TableForms();
  ASSERT_FALSE(forms.empty());
  for (const std::string& form : forms) {
    for (const std::string& typed : TypedForms(form)) {
      std::string error;
      EXPECT_EQ(Process(typed, &error), 0)
          << "the help shows " << form << ", but the client refuses " << typed
          << ": " << error;
    }
  }
}

TEST_F(StartupOptionsTableTest, EveryRegisteredFlagHasARow) {
  const std::set<std::string> registered = RegisteredNames();
  std::set<std::string> documented;
  for (const std::string& form : TableForms()) {
    for (const std::string& typed : TypedForms(form)) {
      documented.insert(NameOf(typed, registered));
    }
  }
  EXPECT_EQ(documented, registered);
}

TEST_F(StartupOptionsTableTest, TheCheckedInTableIsTheOneTheRowsGenerate) {
  EXPECT_EQ(ReadSourceFile("packaging/startup_options.txt"),
            StartupOptionHelpTable())
      << "packaging/startup_options.txt differs from the client's option "
         "rows; regenerate it with print_startup_flags --help_table";
}

// The client-only actions must neither reach the server nor be recorded in
// option_sources, which is sent to the server and compared when deciding
// whether a running server fits.
TEST_F(StartupOptionsTableTest, ClientOnlyActionsStayInTheClient) {
  for (const char* name : {"list_servers", "stop_servers", "version", "help"}) {
    SCOPED_TRACE(name);
    bool found = false;
    for (const StartupOptionRow& row : StartupOptionRows()) {
      if (std::string(row.name) == name) {
        found = true;
        EXPECT_EQ(row.server, ServerForm::kNotSent);
        EXPECT_EQ(row.source_key, nullptr);
        EXPECT_NE(row.rc_refusal, nullptr);
      }
    }
    EXPECT_TRUE(found);
  }
}

// ProcessArg applies the first row that takes an argument; because every
// form a user can type (and every registered name) belongs to one row only,
// the order of the rows, which is the server's order, decides nothing there.
TEST_F(StartupOptionsTableTest, NoFormBelongsToTwoRows) {
  std::map<std::string, std::string> owner;
  for (const StartupOptionRow& row : StartupOptionRows()) {
    const std::string name = row.name;
    for (const std::string& form : {"--" + name, "--no" + name}) {
      const auto inserted = owner.emplace(form, name);
      EXPECT_TRUE(inserted.second) << form << " is a form of both "
                                   << inserted.first->second << " and " << name;
    }
  }
}

// The server forms are only given where they make sense: a flag's forms to
// flags, and a sent special row keeps its value where it can be read.
TEST_F(StartupOptionsTableTest, ServerFormsFitTheirRows) {
  for (const StartupOptionRow& row : StartupOptionRows()) {
    SCOPED_TRACE(row.name);
    if (row.server == ServerForm::kWhenOn ||
        row.server == ServerForm::kWhenOff ||
        row.server == ServerForm::kAsValue) {
      EXPECT_EQ(row.kind, StartupOptionKind::kFlag);
    }
    if (row.kind == StartupOptionKind::kSpecial &&
        row.server != ServerForm::kNotSent) {
      EXPECT_NE(row.optional_text, nullptr);
    }
    if (row.server == ServerForm::kNotSent) {
      EXPECT_EQ(row.server_mode, ServerMode::kEither);
    }
  }
}

}  // namespace
}  // namespace strel
