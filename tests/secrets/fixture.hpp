// A store in a temporary home for the secrets tests, with none of the catalogue's variables set and
// a git identity in that home, so that commits made there need nothing from the machine.
#pragma once

#include <sys/stat.h>

#include <fstream>

#include "base/env.hpp"
#include "db/fixture.hpp"
#include "secrets/catalogue.hpp"

namespace zelk::secrets::testing {

class SecretsTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    for (const auto& entry : catalogue()) env::remove(entry.env_name);
    std::ofstream(home() + "/.gitconfig") << "[user]\n\tname = Tester\n\temail = tester@localhost\n";
  }

  std::string home() const { return dir_.path().string(); }
  const db::SecretsDb& store() const { return db_->secrets; }

  Secret stored(const std::string& context, const std::string& key) const {
    auto found = store().get(context, key);
    EXPECT_TRUE(found && *found) << context << "/" << key;
    return found && *found ? **found : Secret{};
  }
  void put(const std::string& context, const std::string& key, const std::string& value,
           std::string description = {}) const {
    Secret secret;
    secret.context_name = context;
    secret.key = key;
    secret.value = value;
    secret.description = std::move(description);
    secret.created_at = 7;
    secret.updated_at = 7;
    ASSERT_TRUE(store().upsert(secret));
  }
};

inline unsigned mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace zelk::secrets::testing
