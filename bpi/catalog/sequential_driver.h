// sequential_driver.h: the sequential catalog driver, row 1 of zqcvsw
// (sequential_driver.cc). A sequential catalog is only read: every slot
// that would write refuses with 62.
#ifndef ZQ_CATALOG_SEQUENTIAL_DRIVER_H
#define ZQ_CATALOG_SEQUENTIAL_DRIVER_H

#include <cstdint>

#include "bpi/catalog/volume.h"
#include "bpi/zq.h"

// The slots of row 1, with the argument lists of row 0.
int32_t zqcsdel(ZQCVOL* v, ZQCDESC* d, int32_t record, int32_t status) noexcept;
int32_t zqcsfind(ZQCVOL* v, ZQCDESC* d, const char* key, ZQCPOS* position, int32_t last) noexcept;
int32_t zqcspnxt(ZQSTREAM* stream, uint16_t id, int32_t length) noexcept;
ZQSTREAM* zqcsrd(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, ZQCPOS* position, const uint16_t* ids, int32_t count,
                 int32_t flags, int32_t lock) noexcept;
ZQSTREAM* zqcswr(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, ZQCPOS* position, const char* key, int32_t entries,
                 int32_t flags) noexcept;
int32_t zqcssget(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position, int32_t how) noexcept;
int32_t zqcssput(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position) noexcept;
int32_t zqcsflsh(ZQCVOL* v, int32_t release) noexcept;
int32_t zqcsstep(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position, int32_t how) noexcept;

#endif  // ZQ_CATALOG_SEQUENTIAL_DRIVER_H
