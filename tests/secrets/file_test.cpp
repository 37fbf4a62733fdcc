/*
 * Covers the secrets file on disk: creating or completing it from the template, setting one key in
 * its text, and writing a list of secrets into it. put_secret turns one text into another, while
 * ensure_secrets_toml and write_secrets work on a path and leave the file with mode 0600.
 * write_secrets needs the file to exist, so ensure_secrets_toml goes first. Several tests list the
 * folder to show that no helper file stays beside the result.
 */
#include "secrets/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "secrets/fixture.hpp"

namespace zelk::secrets::testing {
namespace {

namespace fs = std::filesystem;

class SecretsFile : public SecretsTest {
 protected:
  std::string dir() const { return home() + "/copy"; }
  std::string file() const { return dir() + "/secrets.toml"; }
  void write(const std::string& text) const {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) out.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  Secret secret(std::string context, std::string key, std::string value) const {
    Secret s;
    s.context_name = std::move(context);
    s.key = std::move(key);
    s.value = std::move(value);
    return s;
  }
};

TEST_F(SecretsFile, AMissingFileBecomesTheTemplateInAPrivateFolder) {
  ASSERT_TRUE(ensure_secrets_toml(file()));
  EXPECT_EQ(read_text(file()), kSecretsTemplate);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"secrets.toml"});
}

TEST_F(SecretsFile, CompletionAddsWhatIsMissingAndKeepsWhatIsThere) {
  write("# mine\n[ai]\nopenai_api_key = 'sk'\nextra = 3\n[cfg]\nmail_port = \"25\"\ndb = 1\n");
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(ensure_secrets_toml(file()));
  // The file was opened up to 0644 just before; completing it narrows the mode again.
  EXPECT_EQ(mode_of(file()), 0600u);
  auto flat = flatten_secrets_toml(read_text(file()));
  ASSERT_TRUE(flat);
  // extra and db hold numbers here, so they do not count towards the 50.
  EXPECT_EQ(flat->size(), 50u);
  EXPECT_EQ(flat->at("OPENAI_API_KEY"), "sk");
  EXPECT_EQ(flat->at("MAIL_PORT"), "25");
  EXPECT_EQ(flat->at("POSTGRES_PORT"), "5432");
  EXPECT_NE(read_text(file()).find("extra = 3"), std::string::npos);

  // Complete now: the file is left byte for byte, comments and layout included.
  const std::string complete = std::string("# kept\n") + std::string(kSecretsTemplate) + "\n[zz]\nmine = 1\n";
  write(complete);
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(ensure_secrets_toml(file()));
  EXPECT_EQ(read_text(file()), complete);
  EXPECT_EQ(mode_of(file()), 0600u);

  // A section held as something other than a table is passed over.
  write("db = \"text\"\n");
  ASSERT_TRUE(ensure_secrets_toml(file()));
  auto partial = flatten_secrets_toml(read_text(file()));
  ASSERT_TRUE(partial);
  // The top-level string takes the name of the template's db table, so that table's five keys
  // cannot be added: 50 - 5 = 45.
  EXPECT_EQ(partial->size(), 45u);
  EXPECT_FALSE(partial->contains("POSTGRES_DB"));

  write("[ai\n");
  auto bad = ensure_secrets_toml(file());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("failed to parse TOML: ")) << bad.error();
  EXPECT_EQ(names(), std::vector<std::string>{"secrets.toml"});
}

TEST_F(SecretsFile, PutSetsTheFirstMatchOrAppendsALine) {
  // Each case compares the whole text that put_secret returns. In the first, [a] sorts before [b],
  // so its k is set although it held a number and stood second; the result comes out in name order
  // with 'old' requoted. Where the key is not found, the text is kept and a line is added, after a
  // line break if the last line lacks one.
  struct Case {
    const char* text;
    const char* key;
    const char* value;
    const char* expected;
  } cases[] = {
      // The first section in name order that holds the key, whatever it held; the rest is rewritten.
      {"[b]\nk = 'old'\n[a]\nk = 1\n", "k", "new", "[a]\nk = \"new\"\n\n[b]\nk = \"old\"\n"},
      {"[a]\nx = \"1\"\n", "my_key", "v", "[a]\nx = \"1\"\nmy_key = \"v\"\n"},
      {"[a]\nx = \"1\"", "my-key", "v", "[a]\nx = \"1\"\nmy-key = \"v\"\n"},
      {"", "dotted.key", "v", "\"dotted.key\" = \"v\"\n"},
      {"[a]\n", "q", "say \"hi\"\\ \x01\n", "[a]\nq = \"say \\\"hi\\\"\\\\ \\u0001\\n\"\n"},
      // An appended line joins the table whose header stands last; where that table holds the key
      // already, it is set there, so that the key stands once.
      {"[zz.sub]\nzkey = 'old'\n", "zkey", "new", "[zz.sub]\nzkey = \"new\"\n"},
      {"zkey = 'old'\n", "zkey", "new", "zkey = \"new\"\n"},
      {"[[arr]]\nk = 1\n[[arr]]\nk = 2\n", "k", "v", "[[arr]]\nk = 1\n\n[[arr]]\nk = \"v\"\n"},
      // A later header of the parent, or a dotted key, leaves the line in the table around them.
      {"[zz.sub]\nzkey = 'x'\n[zz]\nw = 1\n", "zkey", "v",
       "[zz.sub]\nzkey = 'x'\n[zz]\nw = 1\nzkey = \"v\"\n"},
      {"[a]\nb.zkey = 1\n", "zkey", "v", "[a]\nb.zkey = 1\nzkey = \"v\"\n"},
  };
  for (const auto& c : cases) {
    auto next = put_secret(c.text, c.key, c.value);
    ASSERT_TRUE(next) << c.text << ": " << next.error();
    EXPECT_EQ(*next, c.expected) << c.text;
    // A key standing twice in one table is invalid TOML, so parsing the result catches a line that
    // was appended where the key should have been set.
    EXPECT_TRUE(flatten_secrets_toml(*next)) << *next;
  }
  // Escaped values read back as written, on either path.
  const std::string tricky = "q\"u\\o\tte\n\x7f";
  // The first text already holds k, so its value is set; the second lacks it and gets a line
  // appended.
  for (const char* text : {"[a]\nk = \"\"\n", "[a]\n"}) {
    auto next = put_secret(text, "k", tricky);
    ASSERT_TRUE(next);
    auto flat = flatten_secrets_toml(*next);
    ASSERT_TRUE(flat) << *next;
    EXPECT_EQ(flat->at("K"), tricky);
  }
  auto bad = put_secret("[a", "k", "v");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("failed to parse TOML: "));
}

TEST_F(SecretsFile, WritingTheStoreGivesCoreTheSharedKeys) {
  ASSERT_TRUE(ensure_secrets_toml(file()));
  const std::vector<Secret> secrets{
      secret("aaa", "OPENAI_API_KEY", "from-aaa"),
      secret("core", "OPENAI_API_KEY", "from-core"),
      secret("core", "TELEBOT", ""),
      secret("dev", "MY_TOOL", "tool"),
      secret("zzz", "OPENAI_API_KEY", "from-zzz"),
      secret("zzz", "TELEBOT", "from-zzz"),
  };
  auto pushed = write_secrets(file(), secrets);
  ASSERT_TRUE(pushed) << pushed.error();
  // Counts secrets that have a value, not distinct keys: three for OPENAI_API_KEY, one for MY_TOOL
  // and one for zzz's TELEBOT.
  EXPECT_EQ(*pushed, 5u);
  auto flat = flatten_secrets_toml(read_text(file()));
  ASSERT_TRUE(flat);
  // core wins wherever it stands in the list, here between aaa and zzz.
  EXPECT_EQ(flat->at("OPENAI_API_KEY"), "from-core");
  EXPECT_EQ(flat->at("TELEBOT"), "from-zzz");  // core's empty value is not written
  EXPECT_EQ(flat->at("MY_TOOL"), "tool");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"secrets.toml"});

  ASSERT_TRUE(ensure_gitignore(dir()));
  EXPECT_EQ(read_text(dir() + "/.gitignore"), "secrets.sh\n*.bak\n*.swp\n");
  std::ofstream(dir() + "/.gitignore") << "mine\n";
  ASSERT_TRUE(ensure_gitignore(dir()));
  // An existing .gitignore is left as it is, even without the default lines.
  EXPECT_EQ(read_text(dir() + "/.gitignore"), "mine\n");

  fs::remove(file());
  // A missing file is not created here; it is an error that names the path.
  auto missing = write_secrets(file(), secrets);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to read " + file() + ": ")) << missing.error();
}

}  // namespace
}  // namespace zelk::secrets::testing
