// Checks the table the user-facing option lists are made from
// (packaging/startup_options.txt: "help startup_options" of the server and
// the man page) against the client itself: every form the table shows must
// be accepted by StartupOptions::ProcessArg, and every flag in the client's
// registry must have a row, so the help can neither advertise a form that
// ends in "Unknown startup option" nor leave an option out.
#include <fstream>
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

// The first field of every row of the table, in order.
std::vector<std::string> TableForms() {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) +
                   "/packaging/startup_options.txt");
  EXPECT_TRUE(in.good()) << "cannot read packaging/startup_options.txt";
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
// "--nox"; "--x=<value>" gives "--x=1" ("1" passes every numeric check).
std::vector<std::string> TypedForms(const std::string& form) {
  const std::string both = "--[no]";
  if (form.compare(0, both.size(), both) == 0) {
    const std::string name = form.substr(both.size());
    return {"--" + name, "--no" + name};
  }
  const size_t eq = form.find('=');
  if (eq != std::string::npos) {
    return {form.substr(0, eq + 1) + "1"};
  }
  return {form};
}

// The flag name a typed form belongs to ("--nobatch" -> "batch" when
// "batch" is registered, "--output_base=1" -> "output_base").
std::string NameOf(const std::string& typed,
                   const std::set<std::string>& names) {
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

}  // namespace
}  // namespace strel
