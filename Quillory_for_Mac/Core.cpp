// Keeps the library non-empty while the app has no classes of its own yet.
