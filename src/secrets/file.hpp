// The secrets file of the working copy: completing it from the template, reading it, writing the
// store's secrets into it. Every write replaces the file in one step with an owner-only file, so a
// reader never meets it half written and other users never read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/secret.hpp"

namespace zelk::secrets {

// Creates the folder (mode 0700) unless it exists, and any missing ancestors as the daemon makes
// its own folders, each folder and link on the way checked as the daemon checks its own places.
Result<void, std::string> make_private_dir(const std::string& dir);

// Writes the template when the file is missing; otherwise adds every template section and key
// that it lacks (rewriting it in the writer's form) and leaves it alone when it lacks none. The
// file ends as mode 0600 either way, whatever wrote it before.
Result<void, std::string> ensure_secrets_toml(const std::string& path);

// The whole file as text: "failed to read {path}: {e}".
Result<std::string, std::string> read_secrets_text(const std::string& path);

// `text` with `key` set to `value`: the first section in name order that holds the key takes the
// value (and the document is rewritten in the writer's form); without one, a line is appended, so
// it joins the section that ends the text.
Result<std::string, std::string> put_secret(std::string text, std::string_view key, std::string_view value);

// Writes every secret with a value into the file under its lower-case key, in list order except
// that the secrets of "core" come last, so that where contexts share a key the file holds the value
// of "core". The file is written once. Gives the number of secrets written.
Result<std::uint64_t, std::string> write_secrets(const std::string& path, const std::vector<Secret>& secrets);

// Writes the working copy's .gitignore unless one exists.
Result<void, std::string> ensure_gitignore(const std::string& dir);

// A TOML basic string: quoted, with backslash, quote and control characters escaped.
std::string toml_quote(std::string_view text);

}  // namespace zelk::secrets
