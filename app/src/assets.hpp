// The embedded front end: the table of brotli-compressed files compiled into the program, how a
// file is decoded, and how the window's requests are answered from it (`Provider`, handed to the
// shell at start).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asset_table.hpp"
#include "shell/shell.hpp"

namespace assets {

// The decoded bytes of `key`, or none when the key is not in the table or its stream does not
// decode. Decodes anew on every call.
std::optional<std::string> get(const EmbeddedAssets& record, std::string_view key);

// Every key with its stored bytes.
std::span<const File> iterate(const EmbeddedAssets& record);

// The global hashes, then the page's own when the page has any.
std::vector<CspHash> policy_hashes(const EmbeddedAssets& record, std::string_view page_key);

// Decodes one brotli stream; none when it does not decode completely.
std::optional<std::string> decode(std::string_view stored);

// The key a request path names before any fallback: one trailing "/" removed, percent-decoded,
// "/index.html" for an empty path.
std::string request_key(std::string_view request_path);

// The media type of a file, from its content where that is unambiguous, else from its extension.
std::string media_type(std::string_view key, std::string_view bytes);

// Serves the window's requests from the record.
class Provider final : public shell::AssetProvider {
  public:
    explicit Provider(EmbeddedAssets record) : record_(record) {}
    // The file for a request path; a path that names no file falls back to "<path>.html",
    // "<path>/index.html" and finally the page.
    std::optional<shell::Asset> serve(std::string_view request_path) const override;
    // The script hashes of the page's policy.
    std::vector<std::string> csp_script_hashes() const override;
    const EmbeddedAssets& record() const { return record_; }

  private:
    EmbeddedAssets record_;
};

std::shared_ptr<const shell::AssetProvider> provider(EmbeddedAssets record);

}  // namespace assets
