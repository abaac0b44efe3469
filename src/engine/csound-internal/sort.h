/* The score's sort blocks, which the CSOUND structure holds only by pointer. */
typedef struct srtblk SRTBLK;
