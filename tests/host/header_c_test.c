/*
** header_c_test.c: bpi/zq.h compiled as C11 with -pedantic, and used from C
** the way a C host would. session_host_test.cc calls the function below.
*/
#include <stddef.h>

#include "bpi/zq.h"

/* Starts and stops a session from C; 0 when every step answered as expected. */
int zq_session_from_c(void) {
  ZQSESS *s = NULL;
  ZQERR saved;
  int32_t params[2] = {5, 10};
  int32_t started = zqapiini(0, 0, params, 2, &s);
  if ((started != 0 && started != ZQEDIR) || s == NULL) return 1;
  zqesall(s, ZQENET, 16, 7);
  zqegsav(s, &saved);
  if (saved.zqerrno != ZQENET || saved.zqerrsub != 16 || saved.zqerrwho != 7) return 2;
  zqecall(s);
  if (zqegerr(s) != 0 || zqegmsg(s) == NULL) return 3;
  if (offsetof(ZQNFB, chclose) != 0) return 4;
  /* The holds on a collection handle are defined and exported; no handle is open. */
  if (zqfhhold(s, 1) != -1 || zqegerr(s) != ZQEHANDLE || zqfhrel(s, 1) != -1 || zqfhhold(NULL, 1) != -200 || zqfhrel(NULL, 1) != -200) return 6;
  return zqapitrm(s) == 0 ? 0 : 5;
}
