/*
 * Builds the Content-Security-Policy for one page by walking the directives of kProductionPolicy
 * and adding the socket address, script digests and style nonce.
 */
#include <mrm/shell/identity.hpp>

#include <string>

namespace mrm::shell {

std::string page_policy(std::string_view ipc_url, std::span<std::string const> digests,
                        std::string_view style_nonce, PolicyCarrier carrier) {
    std::string out;
    // An estimate that saves reallocations; the text may still outgrow it.
    out.reserve(kProductionPolicy.size() + digests.size() * 54 + 64);
    std::string_view rest = kProductionPolicy;
    while (!rest.empty()) {
        auto end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        while (item.starts_with(' ')) item.remove_prefix(1);
        // Browsers ignore frame-ancestors in a <meta> policy, so only the header form carries it.
        if (carrier == PolicyCarrier::meta && item.starts_with("frame-ancestors")) continue;
        if (!out.empty()) out += "; ";
        // This directive is replaced whole, so the page may connect to ipc_url alone; script-src
        // and style-src keep their sources and gain more.
        if (item.starts_with("connect-src")) {
            out += "connect-src ";
            out += ipc_url;
            continue;
        }
        out += item;
        if (item.starts_with("script-src"))
            for (auto const& d : digests) {
                out += ' ';
                out += d;
            }
        if (item.starts_with("style-src")) {
            out += " 'nonce-";
            out += style_nonce;
            out += '\'';
        }
    }
    return out;
}

}  // namespace mrm::shell
