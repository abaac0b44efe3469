/* The buffer of Csound's remote events, which the CSOUND structure holds by value: only its
   size matters here, as Csound 6.18 defines it. */
#define MAXSEND (sizeof(EVTBLK) + 2 * sizeof(int))
typedef struct {
    int len;
    int type;
    char data[MAXSEND];
} REMOT_BUF;
