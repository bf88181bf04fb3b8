"""tav: the package whose version number tav.version provides."""
