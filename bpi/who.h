// who.h: the who numbers of the engine's operations.
//
// Every operation that can fail owns one fixed number and passes it with each
// error it sets, so that a host (and a trace line, which prints it in brackets)
// can tell who reported a failure. The numbers only identify; the engine never
// branches on them. One constant per operation, grouped by folder; numbers from
// 1800 up were given to operations that had none of their own.
#ifndef ZQ_WHO_H
#define ZQ_WHO_H

#include <cstdint>

namespace zq {

// runtime: session
constexpr int32_t WHO_ZQAPIMOD = 1679;

// runtime: diagnostics
constexpr int32_t WHO_STDIO_PRINTER = 636;

// runtime: stack pool
constexpr int32_t WHO_ZQPMASTK = 582;
constexpr int32_t WHO_ZQPMSSTK = 583;
constexpr int32_t WHO_ZQPMCSTK = 587;
constexpr int32_t WHO_ZQPMRSTK = 588;
constexpr int32_t WHO_ZQPMINIT = 590;
constexpr int32_t WHO_ZQPNPSTK = 595;
constexpr int32_t WHO_ZQPNTSTK = 596;
constexpr int32_t WHO_ZQPNFSTK = 597;
constexpr int32_t WHO_ZQAPSIZE = 1282;

// runtime: block-buffer pool
constexpr int32_t WHO_ZQPMBINI = 1125;
constexpr int32_t WHO_ZQPMBGET = 1127;

// runtime: handle table
constexpr int32_t WHO_ZQPPALLP = 1181;
constexpr int32_t WHO_ZQPPFREP = 1184;
constexpr int32_t WHO_ZQPPSEQP = 1192;
constexpr int32_t WHO_ZQPPNXTP = 1232;

// runtime: raw file descriptors
constexpr int32_t WHO_ZQRFCLS = 116;
constexpr int32_t WHO_ZQRFIO = 118;
constexpr int32_t WHO_ZQRFLOCK = 119;
constexpr int32_t WHO_ZQRFOPEN = 120;
constexpr int32_t WHO_ZQRFTERM = 121;
constexpr int32_t WHO_ZQRFGROW = 1725;
constexpr int32_t WHO_ZQRFSIZE = 1757;
constexpr int32_t WHO_ZQRFINIT = 1800;

// runtime: environment, search list, temporary directory
constexpr int32_t WHO_ZQUSTDIR = 396;
constexpr int32_t WHO_ZQUSDLST = 1220;

// documents: filter context areas
constexpr int32_t WHO_ZQFCANEW = 1749;
constexpr int32_t WHO_ZQFCAGET = 1750;
constexpr int32_t WHO_ZQFCADSP = 1751;

// search: search state
constexpr int32_t WHO_ZQSITERM = 1140;
constexpr int32_t WHO_ZQSIDROP = 2170;         // a collection dropped from the index-file cache

// results: session search store
constexpr int32_t WHO_ZQSMCLSE = 1172;

// net: connection table, marshalling
constexpr int32_t WHO_ZQNCTINI = 1340;
constexpr int32_t WHO_ZQNPEEK = 31;
constexpr int32_t WHO_ZQNPRNTF = 244;
constexpr int32_t WHO_ZQNSCANF = 245;
constexpr int32_t WHO_ZQNCBDSP = 1119;
constexpr int32_t WHO_ZQNCONN = 223;
constexpr int32_t WHO_ZQNUCON = 258;
constexpr int32_t WHO_ZQNFBBUF = 236;
constexpr int32_t WHO_ZQNCTCHN = 512;
constexpr int32_t WHO_ZQUNSI = 1060;
// net: driver binding and channels
constexpr int32_t WHO_ZQNGNFB = 241;
constexpr int32_t WHO_ZQNFSRCH = 239;
constexpr int32_t WHO_ZQNOPEN = 242;
constexpr int32_t WHO_ZQNSERVE = 247;
constexpr int32_t WHO_ZQNREAD = 928;
constexpr int32_t WHO_ZQNWRITE = 929;
constexpr int32_t WHO_ZQNCLOSE = 930;
constexpr int32_t WHO_ZQNVER = 931;
constexpr int32_t WHO_ZQNPACKSZ = 1337;
// net: remote stream layers (remote_streams.cc)
constexpr int32_t WHO_ZQNRSCLS = 21;
constexpr int32_t WHO_ZQNRSFIL = 22;
constexpr int32_t WHO_ZQNRSFLU = 24;
constexpr int32_t WHO_ZQNRSSEK = 26;
constexpr int32_t WHO_ZQNRSATT = 1264;
constexpr int32_t WHO_ZQNRSTEL = 2500;
constexpr int32_t WHO_AFTER_RECORD = 2560;  // a record request's stream of the other kind than it needs

// runtime: formatted printing (formatted_print.cc)
constexpr int32_t WHO_ZQVSPRNT = 1566;
constexpr int32_t WHO_ZQUSPRNT = 639;
constexpr int32_t WHO_ZQFPRNTF = 534;

// runtime: buffered streams (streams.cc)
constexpr int32_t WHO_ZQFBAL = 129;
constexpr int32_t WHO_ZQFBINIT = 542;
constexpr int32_t WHO_ZQFBPINI = 543;
constexpr int32_t WHO_STREAM_GENERIC_TELL = 544;
constexpr int32_t WHO_STREAM_GENERIC_SEEK = 545;
constexpr int32_t WHO_STREAM_UNSUPPORTED = 1469;  // the default fill, flush, tell and seek
constexpr int32_t WHO_ZQFHLK = 1473;
constexpr int32_t WHO_ZQFHUN = 1474;
constexpr int32_t WHO_ZQFBIN = 1850;
constexpr int32_t WHO_ZQFMEMO = 1851;
constexpr int32_t WHO_ZQFSTRO = 1852;
constexpr int32_t WHO_ZQFTELL = 1853;

// runtime: keyword masks (keyword_masks.cc)
constexpr int32_t WHO_ZQUBTOS = 617;
constexpr int32_t WHO_ZQUHSTOB = 640;

// runtime: environment, search list, temporary directory, temporary files,
// file attributes, scratch file (environment.cc, temporary_files.cc,
// file_attributes.cc, scratch_file.cc); zqustdir and zqusdlst stand above
constexpr int32_t WHO_ZQUFGATR = 384;
constexpr int32_t WHO_ZQUSFTMP = 397;
constexpr int32_t WHO_ZQUFSATR = 624;
constexpr int32_t WHO_ZQRFDEL = 1122;
constexpr int32_t WHO_ZQUSFSCH = 1268;
constexpr int32_t WHO_ZQUTTD = 1530;
constexpr int32_t WHO_ZQUSSCRO = 1639;
constexpr int32_t WHO_ZQUPENV = 1689;
constexpr int32_t WHO_ZQUHTFNM = WHO_ZQUSFTMP;  // zqusftmp's twin shares its number
constexpr int32_t WHO_ZQUSSCRC = 1931;

// runtime: token readers and text scanners (token_readers.cc, text_scanners.cc);
// zqufis and zqufls share the number of the integer reader
constexpr int32_t WHO_ZQUGSTR = 633;
constexpr int32_t WHO_ZQURNGST = 635;
constexpr int32_t WHO_ZQUFIS = 637;
constexpr int32_t WHO_ZQUFLS = 637;
constexpr int32_t WHO_ZQICMATB = 878;
constexpr int32_t WHO_ZQUFCS = 1910;
constexpr int32_t WHO_ZQUSCS = 1911;

// runtime: paths, disks, copy and move, directories, program start, the tree
// walk (paths.cc, disks.cc, file_copy.cc, programs.cc, directory_walk.cc);
// zqutst reports its own checks under 394 and a start the system refused
// under 383
constexpr int32_t WHO_ZQUDGATR = 380;
constexpr int32_t WHO_ZQUTST_START = 383;
constexpr int32_t WHO_ZQUFFRPD = 386;
constexpr int32_t WHO_ZQUSDSK = 393;
constexpr int32_t WHO_ZQUTST = 394;
constexpr int32_t WHO_ZQUTTW = 398;
constexpr int32_t WHO_ZQUFCP = 487;
constexpr int32_t WHO_ZQUFMV = 490;
constexpr int32_t WHO_ZQUFLCMP = 629;
constexpr int32_t WHO_ZQUMKDIR = 634;
constexpr int32_t WHO_ZQUDFREE = 1777;
constexpr int32_t WHO_ZQUTXF = 1950;

// documents: the filter chain opener and the filter lookup (filter_chain.cc)
constexpr int32_t WHO_ZQFHOP = 114;
constexpr int32_t WHO_ZQFHFIND = 1219;

// runtime: the source filter and the archive member output (source_filter.cc,
// archive_output.cc); 538 is a reposition of the descriptor that failed
constexpr int32_t WHO_ARCHIVE_CLOSE = 106;
constexpr int32_t WHO_SOURCE_CLOSE = 122;
constexpr int32_t WHO_SOURCE_FILL = 124;
constexpr int32_t WHO_SOURCE_FLUSH = 536;
constexpr int32_t WHO_ZQFSOP = 537;
constexpr int32_t WHO_SOURCE_REPOSITION = 538;
constexpr int32_t WHO_SOURCE_SEEK = 539;
constexpr int32_t WHO_SOURCE_TELL = 540;
constexpr int32_t WHO_SOURCE_WRITE_BACK = 541;
constexpr int32_t WHO_ZQFOOPEN = 567;
constexpr int32_t WHO_ZQFSIN = 1980;
constexpr int32_t WHO_ZQFSDOPN = 1981;
constexpr int32_t WHO_ZQFREOPN = 1982;

// runtime: object files and their record and byte streams, the session
// search store (object_file.cc, object_streams.cc, results/search_store.cc)
constexpr int32_t WHO_ZQMFINIT = 682;
constexpr int32_t WHO_ZQMFOATR = 683;
constexpr int32_t WHO_ZQMFOCRT = 684;
constexpr int32_t WHO_ZQMFODEL = 685;
constexpr int32_t WHO_ZQMFOGET = 686;
constexpr int32_t WHO_ZQMFOSCH = 688;
constexpr int32_t WHO_ZQMFRCLS = 690;
constexpr int32_t WHO_ZQMFRGET = 691;
constexpr int32_t WHO_ZQMFROPN = 692;
constexpr int32_t WHO_ZQMFRPUT = 693;
constexpr int32_t WHO_MF_LOAD_DIRECTORY = 832;
constexpr int32_t WHO_MF_DELETE_NAME = 836;
constexpr int32_t WHO_MF_OPEN_SLOT = 837;
constexpr int32_t WHO_MF_POSITION = 842;
constexpr int32_t WHO_MF_FREE_SLOT = 845;
constexpr int32_t WHO_ZQMFSOPN = 889;
constexpr int32_t WHO_MF_BYTE_FILL = 891;
constexpr int32_t WHO_ZQMFRTEL = 948;
constexpr int32_t WHO_ZQMFRSEK = 949;
constexpr int32_t WHO_MF_BOOKMARK = 951;
constexpr int32_t WHO_ZQSMOPEN = 1171;
constexpr int32_t WHO_ZQMFXRIO = 1228;
constexpr int32_t WHO_ZQMFXSIO = 1269;
constexpr int32_t WHO_ZQMFOMOV = 1768;
constexpr int32_t WHO_ZQMFTERM = 2000;
constexpr int32_t WHO_MF_ALLOCATE = 2001;  // a block for a file at its block limit
constexpr int32_t WHO_MF_BLOCK_IO = 2002;  // a block link outside the file, a short block

// runtime/plugins.cc
constexpr int32_t WHO_ZQFFPROC = 1481;            // an entry point missing from its library
constexpr int32_t WHO_ZQFFTRD = 1486;             // the plug-in table text
constexpr int32_t WHO_ZQFFF2A = 1502;
constexpr int32_t WHO_FF_FAILED_ENTRY = 1661;     // an entry whose resolving failed before
constexpr int32_t WHO_ZQFFMOD = 2040;             // a plug-in library that cannot be loaded
constexpr int32_t WHO_ZQFFPATH = 2041;            // no file, or a refused file, for a library name

// runtime/messages.cc
constexpr int32_t WHO_ZQUMOPN = 1579;
constexpr int32_t WHO_ZQUMGET = 1580;
constexpr int32_t WHO_ZQUMCLS = 1581;

// documents: character translation tables (translation_sets.cc)
constexpr int32_t WHO_ZQNTTR = 569;
constexpr int32_t WHO_ZQTRLK = 855;
constexpr int32_t WHO_ZQTRUN = 856;
constexpr int32_t WHO_ZQTEUROP = 1730;

// documents: the translation, table and markup filters (text_filters.cc)
constexpr int32_t WHO_ZQFTOPT = 1769;
constexpr int32_t WHO_ZQFTOPEN = 2430;
constexpr int32_t WHO_ZQFTIN = 2431;
constexpr int32_t WHO_ZQFNTOP = 2432;
constexpr int32_t WHO_ZQFRCINF = 2433;
constexpr int32_t WHO_ZQFRCOPN = 2434;
constexpr int32_t WHO_ZQFHINFO = 2435;
constexpr int32_t WHO_ZQFHOPEN = 2436;

// documents: the archive filter (archive_filter.cc) and the chain attributes
// (attributes.cc)
constexpr int32_t WHO_LB_ATTR = 97;  // the attr slot of "lb"
constexpr int32_t WHO_ZQFLBOP = 104;
constexpr int32_t WHO_ZQFULATR = 134;
constexpr int32_t WHO_ZQFLBIN = 1476;
// documents: the digram compression filter (digram_filter.cc)
constexpr int32_t WHO_ZQFDCOP = 531;
constexpr int32_t WHO_ZQFDCIN = 2450;
// documents: the display filters (display_filters.cc)
constexpr int32_t WHO_ZQFCROP = 2480;
constexpr int32_t WHO_ZQFBMOP = 2481;
constexpr int32_t WHO_ZQFBMIN = 2482;
constexpr int32_t WHO_ZQFEAOP = 2483;
constexpr int32_t WHO_ZQFEAIN = 2484;
constexpr int32_t WHO_ZQFEBOP = 2485;
constexpr int32_t WHO_ZQFEBIN = 2486;
// documents: the build-log filter "rl" (remote_layer.cc)
constexpr int32_t WHO_ZQFRLIN = 2501;
constexpr int32_t WHO_ZQFRLOP = 2502;

// documents: control sequences of internal text (control_sequences.cc)
constexpr int32_t WHO_ZQUCSEQ = 1602;

// documents: the tree manager (tree_manager.cc)
constexpr int32_t WHO_TM_PIN_FRAME = 605;  // a tree frame pinned by its id
constexpr int32_t WHO_ZQTMATHD = 606;
constexpr int32_t WHO_ZQTMANOD = 607;
constexpr int32_t WHO_ZQTMRNOD = 607;
constexpr int32_t WHO_TM_PIN_HEAD = 608;   // a tree head pinned with its current node
constexpr int32_t WHO_ZQTMSNOD = 609;
constexpr int32_t WHO_ZQTMGNOD = 610;
constexpr int32_t WHO_ZQTMPNOD = 611;
constexpr int32_t WHO_ZQTMFNOD = 612;
constexpr int32_t WHO_ZQTMFTHD = 613;
constexpr int32_t WHO_TM_WALK = 2520;  // a walk along links that go round (a damaged tree)

// catalog: document type definitions (dtd.cc)
constexpr int32_t WHO_ZQDTDELE = 1594;
constexpr int32_t WHO_ZQDTDLOD = 1599;
constexpr int32_t WHO_ZQDTDPAR = 1601;
constexpr int32_t WHO_ZQDTDPIN = 1606;
constexpr int32_t WHO_ZQDTDREL = 1607;
constexpr int32_t WHO_ZQDTRD = 1610;
constexpr int32_t WHO_ZQDTWR = 1611;
constexpr int32_t WHO_ZQDTDEFI = 2240;
constexpr int32_t WHO_ZQDTDFAT = 2241;
constexpr int32_t WHO_DTD_CLOSE = 2242;  // the close of a DTD write stream
constexpr int32_t WHO_ZQDTDFNM = 2243;
constexpr int32_t WHO_ZQDTDFID = 2244;

// net/client_handles.cc
constexpr int32_t WHO_CLIENT_HANDLE_REGISTER = 2042;  // the registry cannot grow

// catalog: configuration files and the component path area (config_file.cc,
// component_paths.cc)
constexpr int32_t WHO_ZQFGRD = 2050;     // the read of a block, also for zqfgrdo
constexpr int32_t WHO_ZQFGRM = 2051;     // the next member line of a compound collection
constexpr int32_t WHO_ZQFGRK = 2052;
constexpr int32_t WHO_ZQBHPSET = 2053;
// catalog/locator.cc
constexpr int32_t WHO_ZQFGSH = 387;
constexpr int32_t WHO_ZQFGSL = 2060;
constexpr int32_t WHO_ZQFGASK = 2061;
// catalog/position_maps.cc
constexpr int32_t WHO_ZQCMOP = 851;
constexpr int32_t WHO_ZQCMCL = 852;
constexpr int32_t WHO_ZQCMRD = 853;
constexpr int32_t WHO_ZQCMGI = 854;
constexpr int32_t WHO_ZQCMCID = 1647;
// catalog/volume.cc
constexpr int32_t WHO_ZQCVRHDR = 46;    // the header read
constexpr int32_t WHO_ZQCVWHDR = 47;    // the header write
constexpr int32_t WHO_ZQCVCLSE = 69;
constexpr int32_t WHO_ZQCVCRT = 73;
constexpr int32_t WHO_ZQCVOPEN = 75;
constexpr int32_t WHO_ZQCVRMF = 78;
constexpr int32_t WHO_ZQCVSET = 79;
constexpr int32_t WHO_ZQCVSTAT = 83;
constexpr int32_t WHO_ZQCVFRCH = 1088;
constexpr int32_t WHO_ZQCVNXTB = 1090;
constexpr int32_t WHO_ZQCVLOCK = 1091;  // the catalog lock
constexpr int32_t WHO_ZQCVXCHK = 2070;  // the exclusive marker of a live holder
constexpr int32_t WHO_ZQCVVER = 2071;
// catalog/collection_handles.cc
constexpr int32_t WHO_ZQBHCL = 16;
constexpr int32_t WHO_ZQBFREL = 25;
constexpr int32_t WHO_ZQBHLK = 33;
constexpr int32_t WHO_ZQBHCOM = 34;
constexpr int32_t WHO_ZQBHSI = 37;
constexpr int32_t WHO_ZQBHGI = 39;
constexpr int32_t WHO_ZQBXOP = 41;
constexpr int32_t WHO_ZQUFMA = 52;
constexpr int32_t WHO_ZQBHEN = 379;
constexpr int32_t WHO_ZQUFREL = 631;
constexpr int32_t WHO_ZQFHHOLD = 1338;
constexpr int32_t WHO_ZQFHREL = 1339;
// catalog/index_driver.cc, catalog/record_streams.cc
constexpr int32_t WHO_ZQCDDEL = 70;
constexpr int32_t WHO_ZQCDFLSH = 71;
constexpr int32_t WHO_ZQCDSGET = 80;
constexpr int32_t WHO_ZQCDSPUT = 81;
constexpr int32_t WHO_ZQCDFIND = 82;
constexpr int32_t WHO_CD_RECORD_NUMBER = 235;  // a record number beyond the entry width
constexpr int32_t WHO_ZQCDGNXT = 1073;
constexpr int32_t WHO_CD_GET = 1075;           // a get before the first field, or on a write stream
constexpr int32_t WHO_ZQCDPNXT = 1077;
constexpr int32_t WHO_CD_PUT = 1079;           // a put before the first field
constexpr int32_t WHO_CD_WRITE_CLOSE = 1080;   // the commit of a write stream
constexpr int32_t WHO_CD_BLOCK_READ = 1081;    // a block of a record's chain
constexpr int32_t WHO_ZQCDRD = 1082;
constexpr int32_t WHO_CD_ENTRY = 1084;         // the read of an index entry
constexpr int32_t WHO_ZQCDWR = 1085;
constexpr int32_t WHO_CD_BLOCK_NUMBER = 1102;  // a block number beyond the entry width
constexpr int32_t WHO_CD_FIELD_VALUE = 1103;   // a value that does not fit its kind
constexpr int32_t WHO_ZQCSRD = 1352;
constexpr int32_t WHO_CS_RUN = 1354;           // a run of blocks of a sequential record
constexpr int32_t WHO_ZQCSSGET = 1356;
constexpr int32_t WHO_CD_SEQUENTIAL = 1358;    // a write-type slot of a sequential catalog
constexpr int32_t WHO_CD_SEQUENTIAL_WRITE = 1359;
constexpr int32_t WHO_CD_VALUE_CUT = 1364;     // a value cut by the end of its chain
constexpr int32_t WHO_CD_TELL = 2100;
constexpr int32_t WHO_CD_SEEK = 2101;
constexpr int32_t WHO_CD_STREAM = 2102;        // a record stream of another kind or closed
constexpr int32_t WHO_ZQCSSTEP = 2120;
constexpr int32_t WHO_ZQCHCL = 49;
constexpr int32_t WHO_ZQCDEL = 50;
constexpr int32_t WHO_ZQCHIN = 54;
constexpr int32_t WHO_ZQCHOP = 57;
constexpr int32_t WHO_ZQCHRO = 59;
constexpr int32_t WHO_ZQCHUN = 61;
constexpr int32_t WHO_ZQCHSK = 63;
constexpr int32_t WHO_ZQCHSI = 64;
constexpr int32_t WHO_ZQCRGI = 65;
constexpr int32_t WHO_ZQCHGI = 865;
constexpr int32_t WHO_ZQCRSTEP = 885;
constexpr int32_t WHO_CH_AREAS = 1212;         // areas that do not fit a catalog handle's buffer
constexpr int32_t WHO_ZQCHVOL = 2180;          // the switch to another member's catalog volume
constexpr int32_t WHO_ZQCTI = 67;
constexpr int32_t WHO_ZQNRCINF = 526;
constexpr int32_t WHO_ZQNWCINF = 527;
constexpr int32_t WHO_ZQCTNCS = 2195;
constexpr int32_t WHO_ZQCFFMT = 2196;


// index: the dictionary and the stop-list hash
constexpr int32_t WHO_ZQDCTGET = 88;           // decoding a term entry
constexpr int32_t WHO_DCT_HEADER = 91;         // the header check of a dictionary open
constexpr int32_t WHO_ZQSTPBLD = 92;
constexpr int32_t WHO_DCT_TABLES = 93;         // the tables block of a dictionary
constexpr int32_t WHO_DCT_INDEX = 95;          // the block index of a dictionary
constexpr int32_t WHO_ZQDCTHRD = 2200;
constexpr int32_t WHO_ZQDCTOPN = 2201;
constexpr int32_t WHO_ZQDCTFND = 2202;
constexpr int32_t WHO_ZQDCTSTP = 2203;
constexpr int32_t WHO_ZQDCTCLS = 2204;
constexpr int32_t WHO_ZQBIINIT = 2205;
constexpr int32_t WHO_ZQDCTMRK = 2206;
constexpr int32_t WHO_ZQUSWSET = 2207;
// index/postings_writer.cc
constexpr int32_t WHO_ZQIDTAB = 94;
constexpr int32_t WHO_ZQIDNEXT = 1210;
constexpr int32_t WHO_ZQIDNEW = 2270;
constexpr int32_t WHO_ZQIDOPEN = 2271;
constexpr int32_t WHO_ZQIDPUT = 2272;   // zqidput and the copy calls
constexpr int32_t WHO_ZQIDCLOS = 2273;
constexpr int32_t WHO_ZQIDNDX = 2274;
// index/word_stream.cc
constexpr int32_t WHO_ZQIITOWS = 169;
constexpr int32_t WHO_ZQIXGREF = 200;
constexpr int32_t WHO_ZQIDRECK = 2320;
constexpr int32_t WHO_ZQIWSFR = 2321;
// index/dynamic_scan.cc
constexpr int32_t WHO_ZQYBTCID = 458;
constexpr int32_t WHO_ZQYBTELL = 459;
constexpr int32_t WHO_ZQYBTGET = 461;
constexpr int32_t WHO_ZQYBTVCC = 463;
constexpr int32_t WHO_ZQYNDWLK = 468;  // the node walk: entries that do not fit or follow
constexpr int32_t WHO_ZQYXWRD = 480;
constexpr int32_t WHO_ZQYBTFND = 2310;
// index: the dynamic index (dynamic_index.cc)
constexpr int32_t WHO_ZQBYINIT = 43;   // zqbyinit and zqbyfmt
constexpr int32_t WHO_ZQYIBCLS = 464;
constexpr int32_t WHO_ZQYNDALC = 466;
constexpr int32_t WHO_ZQYNDRD = 470;
constexpr int32_t WHO_ZQYNDWR = 471;
constexpr int32_t WHO_ZQYLOCK = 1675;
constexpr int32_t WHO_ZQYUNLOCK = 1677;
constexpr int32_t WHO_ZQBYSTAT = 1687;
constexpr int32_t WHO_ZQYIOBOP = 2280;
constexpr int32_t WHO_ZQBHDYOP = 2281;  // zqbhdyop and zqbhdycl
// index/dynamic_update.cc
constexpr int32_t WHO_ZQYUPENT = 469;   // the position entries: keys and positions out of order
constexpr int32_t WHO_ZQYWLENT = 1656;  // the word-list entries: too many parts
constexpr int32_t WHO_ZQYBTUPD = 2315;
constexpr int32_t WHO_ZQYUPNOD = 2316;  // the node update: entries, descents and control bytes
constexpr int32_t WHO_ZQYUPSPL = 2317;  // the split: an entry that fits no half
constexpr int32_t WHO_ZQYSUMDC = 2318;  // the summary seeded from the main dictionary
constexpr int32_t WHO_ZQYWLGET = 2319;  // a word-list item read back
constexpr int32_t WHO_ZQYUPST1 = 2340;  // the batch checked before the first pass: CIDs the tree cannot hold
// index/browse.cc
constexpr int32_t WHO_ZQXHCL = 451;
constexpr int32_t WHO_ZQXHRD = 452;
constexpr int32_t WHO_ZQXHOP = 454;
constexpr int32_t WHO_ZQXHFRQ = 648;   // the postings of a dictionary without statistics
constexpr int32_t WHO_ZQXHTL = 914;    // zqxhtl and the local position record
constexpr int32_t WHO_ZQXHGF = 915;    // zqxhgf and the local zone walk
constexpr int32_t WHO_ZQXSTAT = 939;
constexpr int32_t WHO_ZQXHSK = 2360;
// catalog/records.cc
constexpr int32_t WHO_ZQCHRD = 58;
constexpr int32_t WHO_ZQCFRK = 62;
constexpr int32_t WHO_ZQCRSI = 66;
constexpr int32_t WHO_ZQCRLOAD = 1117;
constexpr int32_t WHO_ZQCDPCOM = 1133;
constexpr int32_t WHO_ZQCRREAD = 1148;
constexpr int32_t WHO_ZQCDPHSH = 1150;
constexpr int32_t WHO_ZQCDPDIR = 1151;
constexpr int32_t WHO_ZQCSRBLK = 1165;
// catalog/field_streams.cc
constexpr int32_t WHO_ZQCFGET = 1145;
constexpr int32_t WHO_ZQCSREAD = 1147;
constexpr int32_t WHO_ZQCSSDUP = 1149;  // zqcssdup and zqcsdup
constexpr int32_t WHO_ZQCSFREE = 1162;
constexpr int32_t WHO_CS_HOOK = 1197;   // the close hooks of handed-out record streams (read and write)
// catalog/record_writing.cc
constexpr int32_t WHO_CW_MERGE = 56;           // the field merge of zqchrw
constexpr int32_t WHO_ZQCHRW = 60;
constexpr int32_t WHO_ZQCHWR = 85;
constexpr int32_t WHO_ZQCWREC = 1120;          // the record writer
constexpr int32_t WHO_ZQCFPUT = 1146;
constexpr int32_t WHO_ZQCSWRT = 1152;
constexpr int32_t WHO_ZQCWCORE = 1153;         // the write core
constexpr int32_t WHO_ZQCSRWRT = 1168;
constexpr int32_t WHO_ZQCWSIZE = 1235;         // the record size check
constexpr int32_t WHO_ZQCRRWC = 1658;
constexpr int32_t WHO_ZQCDODYX = 1686;

// catalog/collection_create.cc
constexpr int32_t WHO_ZQBHCR = 18;
constexpr int32_t WHO_ZQBXGI = 28;
constexpr int32_t WHO_ZQBHRM = 35;
constexpr int32_t WHO_WRITABLE_CHECK = 514;  // an index file writable, or creatable where it is missing
constexpr int32_t WHO_CFG_WRITER = 2380;     // the writer of a new configuration file
constexpr int32_t WHO_ZQBHIX = 2381;
constexpr int32_t WHO_ZQBXIX = 2382;
constexpr int32_t WHO_ZQWNDX = 2383;
// build/build_driver.cc
constexpr int32_t WHO_ZQBIRESM = 1202;
constexpr int32_t WHO_ZQBISTRT = 1206;
// documents/document_files.cc
constexpr int32_t WHO_ZQBFGI = 19;
constexpr int32_t WHO_ZQBLOP = 20;
constexpr int32_t WHO_ZQBFOP = 23;
constexpr int32_t WHO_ZQBFGI_CORE = 887;
constexpr int32_t WHO_ZQUFULFN = 1617;
constexpr int32_t WHO_ZQUFULFN_CORE = 1619;

// documents/access_block.cc, documents/callback_layer.cc
constexpr int32_t WHO_MEMORY_STREAM_SEEK = 546;   // the small-file cache's memory stream
constexpr int32_t WHO_ZQFBOP = 547;
constexpr int32_t WHO_MEMORY_STREAM_CLOSE = 549;
constexpr int32_t WHO_ZQFXIN = 559;
constexpr int32_t WHO_ZQFFOP = 2470;
constexpr int32_t WHO_CALLBACK_FILL = 2471;       // the "f" layer's slots
constexpr int32_t WHO_CALLBACK_TELL = 2472;
constexpr int32_t WHO_CALLBACK_SEEK = 2473;
constexpr int32_t WHO_MEMORY_STREAM_TELL = 2474;

}  // namespace zq

#endif  // ZQ_WHO_H
