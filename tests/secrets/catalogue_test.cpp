/*
 * Pins the secrets catalogue from three sides: the built-in TOML template, the flattening of TOML
 * text into upper-case keys, and the import that fills a store from the catalogue. The template
 * and the catalogue have to name the same 50 keys, so adding a key means changing both, and the
 * counts here with them. The import tests run on the fixture's store, whose setup unsets the
 * catalogue's variables; values reach the store only through put or env::set.
 */
#include "secrets/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/clock.hpp"
#include "secrets/fixture.hpp"

namespace zelk::secrets::testing {
namespace {

TEST(Template, HoldsExactlyTheCatalogueKeysWithTheirDefaults) {
  EXPECT_EQ(kSecretsTemplate.size(), 1012u);
  EXPECT_TRUE(kSecretsTemplate.starts_with("[ai]\nanthropic_api_key = \"\"\n"));
  EXPECT_TRUE(kSecretsTemplate.ends_with("rsync_1_server = \"\"\n"));
  auto flat = flatten_secrets_toml(kSecretsTemplate);
  ASSERT_TRUE(flat) << flat.error();
  std::set<std::string> catalogue_keys;
  for (const auto& entry : catalogue()) catalogue_keys.emplace(entry.env_name);
  // Two entries with the same name would collapse in the set, so 50 here means 50 distinct names.
  EXPECT_EQ(catalogue_keys.size(), 50u);
  std::set<std::string> template_keys;
  std::map<std::string, std::string> defaults;
  for (const auto& [key, value] : *flat) {
    template_keys.insert(key);
    if (!value.empty()) defaults[key] = value;
  }
  EXPECT_EQ(template_keys, catalogue_keys);
  EXPECT_EQ(defaults, (std::map<std::string, std::string>{{"LOG_LEVEL", "debug"},
                                                          {"MAIL_PORT", "465"},
                                                          {"POSTGRES_DB", "postgres"},
                                                          {"POSTGRES_HOST", "localhost"},
                                                          {"POSTGRES_PORT", "5432"},
                                                          {"POSTGRES_USER", "postgres"},
                                                          {"VORMEL_NETWORK", "main"}}));
  const auto* forge = find_catalogue_entry("FORGE_TOKEN");
  ASSERT_TRUE(forge);
  EXPECT_EQ(forge->description, "Forgejo API token \u2014 pass to secret.pull / secret.push");
  EXPECT_EQ(forge->categories, (std::vector<std::string_view>{"infra", "credential"}));
}

TEST(Flatten, TakesTheStringsOfEverySectionUnderUpperCaseKeys) {
  auto flat = flatten_secrets_toml(R"(
top = "ignored"
[a]
key = "first"
"straße" = "unicode"
number = 5
flag = true
list = ["x"]
[a.nested]
deep = "ignored"
[b]
key = "second"
)");
  ASSERT_TRUE(flat) << flat.error();
  // KEY stands in both [a] and [b], and the later section wins. The number, flag, list, top-level
  // string and nested table give no entry. Upper-casing follows Unicode, so ß becomes SS.
  EXPECT_EQ(*flat, (FlatSecrets{{"KEY", "second"}, {"STRASSE", "unicode"}}));
  auto bad = flatten_secrets_toml("[a\nkey = 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
}

using Fill = SecretsTest;

TEST_F(Fill, CreatesEveryKeyOnceAndTakesValuesFromTheEnvironment) {
  const auto first = import_secret_catalogue(store());
  // The 50 rows are created with empty values; a row counts as imported only when the environment
  // supplied its value.
  EXPECT_EQ(first.imported, 0u);
  EXPECT_EQ(first.skipped, 0u);
  EXPECT_EQ(first.keys_checked, 50u);
  auto rows = store().list(SecretFilter{});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 50u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.context_name, "core");
    EXPECT_EQ(row.value, "");
    EXPECT_EQ(row.description, find_catalogue_entry(row.key)->description);
    EXPECT_FALSE(row.tags.empty());
    EXPECT_GE(row.created_at, now_s() - 5);
  }
  const auto second = import_secret_catalogue(store());
  EXPECT_EQ(second.imported, 0u);
  // A row that exists but is empty does not count as skipped; it stays open to be filled, as
  // OPENAI_API_KEY is below.
  EXPECT_EQ(second.skipped, 0u);

  env::set("OPENAI_API_KEY", "sk-env");
  EXPECT_EQ(import_secret_catalogue(store()).imported, 1u);
  EXPECT_EQ(stored("core", "OPENAI_API_KEY").value, "sk-env");
  env::set("OPENAI_API_KEY", "sk-later");
  const auto third = import_secret_catalogue(store());
  EXPECT_EQ(third.imported, 0u);
  // A stored value beats the environment: sk-env stays although the variable now says sk-later.
  EXPECT_EQ(third.skipped, 1u);
  EXPECT_EQ(stored("core", "OPENAI_API_KEY").value, "sk-env");

  env::set("GROQ_API_KEY", "\xff\xfe");  // not valid UTF-8: counts as unset
  EXPECT_EQ(import_secret_catalogue(store()).imported, 0u);
  EXPECT_EQ(stored("core", "GROQ_API_KEY").value, "");
}

TEST_F(Fill, CompletesDescriptionsAndTouchesNothingElse) {
  put("core", "FORGE_TOKEN", "tok");
  put("core", "MAIL_SERVER", "", "my own words");
  put("core", "CUSTOM", "", "");
  put("dev", "OPENAI_API_KEY", "", "");
  const auto counts = import_secret_catalogue(store());
  // Of the four rows, only FORGE_TOKEN is in core, in the catalogue and already filled.
  EXPECT_EQ(counts.skipped, 1u);

  const Secret forge = stored("core", "FORGE_TOKEN");
  EXPECT_EQ(forge.value, "tok");
  EXPECT_EQ(forge.created_at, 7u);
  EXPECT_EQ(forge.description, "Forgejo API token \u2014 pass to secret.pull / secret.push");
  EXPECT_EQ(forge.tags, (std::vector<std::string>{"infra", "credential"}));
  // The catalogue's description replaces the user's own words, while the creation time is kept.
  EXPECT_EQ(stored("core", "MAIL_SERVER").description, "SMTP server hostname");
  EXPECT_EQ(stored("core", "MAIL_SERVER").created_at, 7u);
  // An updated_at still at 7 shows that the row was not rewritten: CUSTOM is no catalogue key, and
  // dev is not the context the import works on.
  EXPECT_EQ(stored("core", "CUSTOM").updated_at, 7u);
  EXPECT_EQ(stored("dev", "OPENAI_API_KEY").updated_at, 7u);
  EXPECT_EQ(stored("dev", "OPENAI_API_KEY").description, "");
}

}  // namespace
}  // namespace zelk::secrets::testing
