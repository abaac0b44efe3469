/* Csound's environment-variable functions: none is called through this header. */
