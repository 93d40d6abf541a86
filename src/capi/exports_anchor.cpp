// The shared library is the capi archive linked whole; this file gives it a source.
