# Built-in settings of the client programs, overridable as cache variables.
# (Filled in by the client core.)
