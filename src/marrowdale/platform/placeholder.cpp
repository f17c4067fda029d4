// Replaced by the platform layer's own sources.
