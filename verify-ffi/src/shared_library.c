/* The shared library has no code of its own: it is fenra::verify_ffi whole. */
