/*
 * Walks paths one component at a time, following symbolic links itself, and tests whether the
 * outcome lies under a stored root. confine does the whole check: validateChild and relativePath
 * each return one half of its answer, and validateEntry runs it on the parent folder alone. Only
 * the resolved root is kept between calls, so each check reads the file system afresh.
 */
#include "marrowdale/contracts/safe_path.h"

#include "marrowdale/contracts/contract_validation_error.h"

#include <cerrno>
#include <deque>
#include <system_error>

#include <sys/stat.h>

namespace marrowdale::contracts {

namespace fs = std::filesystem;

namespace {

constexpr int maxSymlinks = 40;

// Inserts the parts as one block so that they keep their order: "a/b" put before a pending "c"
// gives a, b, c.
void pushFront(std::deque<fs::path>& queue, const fs::path& relative) {
    std::deque<fs::path> parts;
    for (const auto& part : relative) parts.push_back(part);
    queue.insert(queue.begin(), parts.begin(), parts.end());
}

// Continues a resolution: `result` is resolved already, `pending` holds the components
// still to go.
fs::path resolveFrom(fs::path result, std::deque<fs::path> pending, const fs::path& path) {
    // Counted over the whole resolution, not per component, so two links that point at each other
    // end in ELOOP at the 41st.
    int links = 0;
    while (!pending.empty()) {
        const fs::path part = pending.front();
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            result = result.parent_path();
            continue;
        }
        fs::path next = result / part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            result = std::move(next);  // a plain entry, or one that does not exist: kept as written
            continue;
        }
        if (++links > maxSymlinks) {
            throw fs::filesystem_error("too many symbolic links", path, std::error_code(ELOOP, std::generic_category()));
        }
        const fs::path target = fs::read_symlink(next);
        // result is still the folder holding the link, so a relative target continues from there:
        // with /a/l pointing to ../b, result goes from /a to / and then to /b.
        if (target.is_absolute()) {
            result = target.root_path();
            pushFront(pending, target.relative_path());
        } else {
            pushFront(pending, target);
        }
    }
    return result;
}

}  // namespace

fs::path SafePath::resolve(const fs::path& path) {
    // Folding ".." before any link is read makes "link/.." the folder that holds the link, not the
    // parent of its target.
    const fs::path normal = fs::absolute(path).lexically_normal();
    std::deque<fs::path> pending;
    pushFront(pending, normal.relative_path());
    return resolveFrom(normal.root_path(), std::move(pending), path);
}

SafePath::Confined SafePath::confine(const fs::path& candidate) const {
    if (candidate.empty()) throw ContractValidationError("candidate must be a file URL");
    const fs::path resolvedRoot = resolve(root_);
    const std::string r = resolvedRoot.string();
    // A candidate written below the stored root resolves like the root, then onwards from
    // the root's resolution: only the components below the root are looked at again.
    const fs::path normal = fs::absolute(candidate).lexically_normal();
    // With root /srv/a, /srv/a/x gives "x", while /srv/b gives "../b" and is resolved in full.
    const fs::path below = normal.lexically_relative(root_);
    fs::path child;
    if (!below.empty() && *below.begin() != "..") {
        std::deque<fs::path> pending;
        pushFront(pending, below);
        child = resolveFrom(resolvedRoot, std::move(pending), candidate);
    } else {
        child = resolve(candidate);
    }
    const std::string& c = child.native();
    // A common prefix is not enough: with root /srv/a, /srv/ab matches six characters but has 'b'
    // where the separator must stand. A root of "/" already ends in its separator.
    const bool inside = c == r || (c.size() > r.size() && c.compare(0, r.size(), r) == 0 &&
                                   (r.ends_with('/') || c[r.size()] == '/'));
    if (!inside) throw ContractValidationError("path escapes root: " + candidate.string());
    std::string relative = c == r ? std::string(".") : c.substr(r.ends_with('/') ? r.size() : r.size() + 1);
    return {std::move(child), std::move(relative)};
}

SafePath::SafePath(const fs::path& root) {
    if (root.empty()) throw ContractValidationError("root must be a file URL");
    root_ = resolve(root);
}

fs::path SafePath::validateChild(const fs::path& candidate) const {
    return confine(candidate).child;
}

fs::path SafePath::validateEntry(const fs::path& candidate) const {
    if (candidate.empty()) throw ContractValidationError("candidate must be a file URL");
    const fs::path normal = fs::absolute(candidate).lexically_normal();
    const fs::path name = normal.filename();  // empty when the path ends in "/"
    // The root itself as candidate fails here too, since its parent lies outside it.
    try {
        if (!name.empty()) return confine(normal.parent_path()).child / name;
    } catch (const ContractValidationError&) {
        // the folder is outside: reported with the candidate as given
    }
    throw ContractValidationError("path escapes root: " + candidate.string());
}

std::string SafePath::relativePath(const fs::path& candidate) const {
    return confine(candidate).relativePath;
}

}  // namespace marrowdale::contracts
