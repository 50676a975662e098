// Placeholder source for a module folder that holds no source yet.
