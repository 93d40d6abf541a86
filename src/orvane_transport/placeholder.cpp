// The package library needs a source until its first file lands.
