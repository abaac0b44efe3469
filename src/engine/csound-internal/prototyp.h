/* Csound's internal function prototypes: none is called through this header. */
