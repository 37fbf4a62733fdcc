#include "secrets/catalogue.hpp"

#include <toml++/toml.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "secrets/toml_doc.hpp"

namespace zelk::secrets {

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::rpc::secret";

const std::vector<CatalogueEntry> kCatalogue{
    {"ANTHROPIC_API_KEY", "Anthropic Claude API key", {"ai"}},
    {"OPENAI_API_KEY", "OpenAI API key", {"ai"}},
    {"OPENROUTER_API_KEY", "OpenRouter multi-model API key", {"ai"}},
    {"GROQ_API_KEY", "Groq fast-inference API key", {"ai"}},
    {"DEEPINFRA_API_KEY", "DeepInfra open-models API key", {"ai"}},
    {"SAMBANOVA_API_KEY", "SambaNova high-performance inference key", {"ai"}},
    {"DEEPSEEK_API_KEY", "DeepSeek models API key", {"ai"}},
    {"CEREBRAS_API_KEY", "Cerebras inference API key", {"ai"}},
    {"KAGI_API_KEY", "Kagi search API key", {"ai"}},
    {"CANVA_KEY", "Canva design API key", {"ai"}},
    {"CARTESIA_API_KEY", "Cartesia speech-synthesis API key", {"ai"}},
    {"DEEPGRAM_API_KEY", "Deepgram speech-to-text API key", {"ai"}},
    {"EXA_API_KEY", "Exa neural search API key", {"ai"}},
    {"HF_API_TOKEN", "Hugging Face API token", {"ai"}},
    {"JINAKEY", "Jina reader API key", {"ai"}},
    {"SMITHERY_KEY", "Smithery API key", {"ai"}},
    {"POSTGRES_HOST", "PostgreSQL hostname", {"database"}},
    {"POSTGRES_PORT", "PostgreSQL port (default: 5432)", {"database"}},
    {"POSTGRES_USER", "PostgreSQL username (default: postgres)", {"database"}},
    {"POSTGRES_PASSWORD", "PostgreSQL password", {"database", "credential"}},
    {"POSTGRES_DB", "PostgreSQL database name (default: postgres)", {"database"}},
    {"ROOTDIR", "Project root directory", {"infra"}},
    {"BUILDDIR", "Build output directory", {"infra"}},
    {"CODEROOT", "Code workspace root", {"infra"}},
    {"FORGE_TOKEN", "Forgejo API token \u2014 pass to secret.pull / secret.push", {"infra", "credential"}},
    {"FORGEJO_TOKEN", "Forgejo API token \u2014 alias for FORGE_TOKEN", {"infra", "credential"}},
    {"WEBROOT",
     "Base URL of the zelk_proc UI \u2014 used for cross-component navigation (required to start "
     "zelk_proc_server)",
     {"infra"}},
    {"CONTEXT7_API_KEY", "Context7 API key", {"infra"}},
    {"DISKS_EXTERNAL", "External disk paths (comma-separated)", {"infra"}},
    {"HETZNER_USER", "Hetzner Cloud username", {"infra"}},
    {"HETZNER_PASSWD", "Hetzner Cloud password", {"infra", "credential"}},
    {"SSH_KEY", "Default SSH private key path", {"infra"}},
    {"SSH_KEY_DEPLOY", "Deployment SSH key path", {"infra"}},
    {"LIVEKIT_URL", "LiveKit server URL", {"infra"}},
    {"LIVEKIT_API_KEY", "LiveKit API key", {"infra"}},
    {"LIVEKIT_API_SECRET", "LiveKit API secret", {"infra", "credential"}},
    {"VORMEL_MNEMONIC", "Vormel wallet mnemonic", {"infra", "credential"}},
    {"VORMEL_NETWORK", "Vormel network (default: main)", {"infra"}},
    {"TELEBOT", "Telegram bot token", {"infra", "credential"}},
    {"MAIL_SERVER", "SMTP server hostname", {"mail"}},
    {"MAIL_PORT", "SMTP port (default: 465)", {"mail"}},
    {"MAIL_USERNAME", "SMTP username", {"mail"}},
    {"MAIL_PASSWORD", "SMTP password", {"mail", "credential"}},
    {"MAIL_FROM", "Default sender email address", {"mail"}},
    {"ESPOCRM_URL", "EspoCRM server URL", {"services"}},
    {"ESPOCRM_API_KEY", "EspoCRM API key", {"services"}},
    {"ZELKLEDGER_VAULT_SECRET", "ZelkLedger vault secret", {"services", "credential"}},
    {"LOG_LEVEL", "Default log level (default: debug)", {"services"}},
    {"RSYNC_1_SERVER", "First rsync server address", {"services"}},
    {"RSYNC_1_SECRET", "First rsync secret", {"services", "credential"}},
};

std::vector<std::string> tags_of(const CatalogueEntry* entry) {
  if (!entry) return {};
  return {entry->categories.begin(), entry->categories.end()};
}

}  // namespace

const std::string_view kSecretsTemplate = R"toml([ai]
anthropic_api_key = ""
canva_key = ""
cartesia_api_key = ""
cerebras_api_key = ""
deepgram_api_key = ""
deepinfra_api_key = ""
deepseek_api_key = ""
exa_api_key = ""
groq_api_key = ""
hf_api_token = ""
jinakey = ""
kagi_api_key = ""
openai_api_key = ""
openrouter_api_key = ""
sambanova_api_key = ""
smithery_key = ""

[db]
postgres_db = "postgres"
postgres_host = "localhost"
postgres_password = ""
postgres_port = "5432"
postgres_user = "postgres"

[cfg]
rootdir = ""
builddir = ""
coderoot = ""
forge_token = ""
forgejo_token = ""
webroot = ""
context7_api_key = ""
disks_external = ""
hetzner_passwd = ""
hetzner_user = ""
livekit_api_key = ""
livekit_api_secret = ""
livekit_url = ""
mail_from = ""
mail_password = ""
mail_port = "465"
mail_server = ""
mail_username = ""
ssh_key = ""
ssh_key_deploy = ""
telebot = ""
vormel_mnemonic = ""
vormel_network = "main"

[services]
espocrm_api_key = ""
espocrm_url = ""
zelkledger_vault_secret = ""
log_level = "debug"
rsync_1_secret = ""
rsync_1_server = ""
)toml";

std::span<const CatalogueEntry> catalogue() { return kCatalogue; }

const CatalogueEntry* find_catalogue_entry(std::string_view key) {
  for (const auto& entry : kCatalogue)
    if (entry.env_name == key) return &entry;
  return nullptr;
}

FlatSecrets flatten(const toml::table& document) {
  FlatSecrets flat;
  for (const auto& [name, section] : document) {
    const auto* table = section.as_table();
    if (!table) continue;
    for (const auto& [key, value] : *table)
      if (const auto* text = value.as_string()) flat[to_upper(key.str())] = text->get();
  }
  return flat;
}

Result<FlatSecrets, std::string> flatten_secrets_toml(std::string_view text) {
  ZELK_TRY(document, parse_toml(text));
  return flatten(document);
}

CatalogueCounts import_secret_catalogue(const db::SecretsDb& store) {
  static const FlatSecrets template_keys = [] {
    auto flat = flatten_secrets_toml(kSecretsTemplate);
    if (!flat) std::abort();  // built-in template must be valid TOML
    return std::move(*flat);
  }();

  CatalogueCounts counts{.keys_checked = template_keys.size()};
  const std::uint64_t now = now_s();
  // One transaction for the whole catalogue: a first start writes every key, and one commit
  // costs the same as one key's.
  std::vector<Secret> writes;
  for (const auto& [key, unused] : template_keys) {
    const CatalogueEntry* entry = find_catalogue_entry(key);
    auto found = store.get("core", key);
    const std::optional<Secret> row = found ? std::move(*found) : std::nullopt;
    if (row && !row->value.empty()) {
      ++counts.skipped;
      if (row->description.empty() && entry) {
        Secret completed = *row;
        completed.description = entry->description;
        completed.tags = tags_of(entry);
        completed.updated_at = now;
        writes.push_back(std::move(completed));
      }
      continue;
    }
    Secret secret;
    secret.context_name = "core";
    secret.key = key;
    if (auto value = env::get_utf8(key)) secret.value = std::move(*value);
    if (!secret.value.empty()) ++counts.imported;
    if (entry) {
      secret.description = entry->description;
      secret.tags = tags_of(entry);
    }
    secret.created_at = row ? row->created_at : now;
    secret.updated_at = now;
    writes.push_back(std::move(secret));
  }
  (void)store.upsert(writes);
  return counts;
}

void populate_secret_catalogue(const db::SecretsDb& store) {
  const CatalogueCounts counts = import_secret_catalogue(store);
  log::info(kTarget, "secrets catalogue populated",
            {{"imported", counts.imported}, {"total", counts.keys_checked}});
}

}  // namespace zelk::secrets
