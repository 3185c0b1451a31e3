# The HTTP client library and its tests; filled in by its module.
