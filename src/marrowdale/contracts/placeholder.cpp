// Replaced by the contracts library's own sources.
