// Keeps a module a valid library while it has no sources of its own.
