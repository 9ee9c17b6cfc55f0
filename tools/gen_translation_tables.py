#!/usr/bin/env python3
"""Generates bpi/documents/translation_tables.cc, the built-in character
translation tables, from the foreign character sets as this machine's codecs
know them and the engine's internal character set described below.

Run from the repository root:  python3 tools/gen_translation_tables.py
The output is committed; nothing here runs at build or run time.

Each foreign byte is decoded to its Unicode character (python's codecs, or
iconv for the DEC Multinational set), and the character is given its internal
form: one byte of the single-character table, a diacritic byte and its base
letter, a diacritic and a space for a spacing accent, or SS2 and a
supplementary code. The override tables below win over the codecs where our
sets are older than the codecs' or keep their own choices. The outward table
is the inverse of the inward one with the fallbacks for characters the
foreign set lacks. EBCDIC and European 3 have no codec: their tables are
written out here as they are.
"""

import subprocess
import sys
import unicodedata

SS2 = 0x8E
NEL, PLD, PLU, SS3, CSI = 0x85, 0x8B, 0x8C, 0x8F, 0x9B
ESC, LF, CR = 0x1B, 0x0A, 0x0D
TILDE = ord("~")

# --- The internal character set -------------------------------------------

# Single characters from 0xA0 up (positions not listed are unused).
SINGLE = {
    0xA0: "\u00a0", 0xA1: "¡", 0xA2: "¢", 0xA3: "£", 0xA4: "¬", 0xA5: "¥", 0xA6: "¦", 0xA7: "§",
    0xA8: "¤", 0xA9: "‘", 0xAA: "“", 0xAB: "«", 0xAC: "–", 0xAD: "—", 0xAE: "•", 0xAF: "\u00ad",
    0xB0: "°", 0xB1: "±", 0xB2: "²", 0xB3: "³", 0xB4: "×", 0xB5: "µ", 0xB6: "¶", 0xB7: "·",
    0xB8: "÷", 0xB9: "’", 0xBA: "”", 0xBB: "»", 0xBC: "¼", 0xBD: "½", 0xBE: "¾", 0xBF: "¿",
    0xD0: "…", 0xD1: "¹", 0xD2: "®", 0xD3: "©", 0xD4: "™", 0xD5: "†", 0xD6: "‡", 0xD7: "‰",
    0xD8: "√", 0xD9: "∞", 0xDA: "≈", 0xDB: "≠", 0xDC: "≤", 0xDD: "≥", 0xDE: "≡", 0xDF: "ƒ",
    0xE0: "Ω", 0xE1: "Æ", 0xE2: "Ð", 0xE3: "ª", 0xE4: "Ħ", 0xE6: "Ĳ", 0xE7: "Đ",
    0xE8: "Ł", 0xE9: "Ø", 0xEA: "Œ", 0xEB: "º", 0xEC: "Þ", 0xED: "Ŧ", 0xEE: "Ŋ", 0xEF: "ŉ",
    0xF0: "ĸ", 0xF1: "æ", 0xF2: "ð", 0xF4: "ħ", 0xF5: "ı", 0xF6: "ĳ", 0xF7: "đ",
    0xF8: "ł", 0xF9: "ø", 0xFA: "œ", 0xFB: "ß", 0xFC: "þ", 0xFD: "ŧ", 0xFE: "ŋ",
}
# Characters that share a single byte with another: the ohm sign is omega.
SINGLE_ALIASES = {"Ω": 0xE0}

# Positions of SINGLE that no built-in table produces (the dotless i of the
# Macintosh set goes to the supplementary set instead).
NOT_PRODUCED = {0xEE, 0xEF, 0xF0, 0xF5, 0xFE}

# Non-spacing diacritics, by the combining mark of their decomposition.
DIACRITIC = {
    "\u0300": 0xC1, "\u0301": 0xC2, "\u0302": 0xC3, "\u0303": 0xC4, "\u0304": 0xC5,
    "\u0306": 0xC6, "\u0307": 0xC7, "\u0308": 0xC8, "\u030a": 0xCA, "\u0327": 0xCB,
    "\u030b": 0xCD, "\u0328": 0xCE, "\u030c": 0xCF,
}
# Spacing accents: diacritic followed by a space.
SPACING = {
    "´": 0xC2, "ˆ": 0xC3, "˜": 0xC4, "¯": 0xC5, "˘": 0xC6, "˙": 0xC7, "¨": 0xC8,
    "˚": 0xCA, "¸": 0xCB, "˝": 0xCD, "˛": 0xCE, "ˇ": 0xCF,
}

# The supplementary set (SS2 and one byte); D0 to D7 are private per table.
SUPPLEMENTARY = {
    "Γ": 0x21, "∆": 0x22, "Δ": 0x22, "Θ": 0x23, "∏": 0x24, "Σ": 0x25, "∑": 0x25, "Φ": 0x26,
    "α": 0x27, "β": 0x28, "δ": 0x29, "∂": 0x29, "ε": 0x2A, "π": 0x2B, "σ": 0x2C, "τ": 0x2D,
    "‹": 0x30, "›": 0x31, "∩": 0x32, "∫": 0x33, "◊": 0x34, "„": 0x35, "‚": 0x36,
    "─": 0x40, "│": 0x41, "┌": 0x42, "┐": 0x43, "└": 0x44, "┘": 0x45, "═": 0x46, "║": 0x47,
    "╔": 0x48, "╗": 0x49, "╚": 0x4A, "╝": 0x4B,
    "⌠": 0xA1, "⌡": 0xA2, "░": 0xA3, "▒": 0xA4, "▓": 0xA5, "█": 0xA6, "φ": 0xA8,
    "ﬁ": 0xE0, "ﬂ": 0xE1, "\uf8ff": 0xE2, "ı": 0xE3, "⁄": 0xE4,
}
for code, ch in zip(range(0xB0, 0xC0), "├┤┬┴┼╒╓╕╖╘╙╛╜╞╟╠"):
    SUPPLEMENTARY[ch] = code
for code, ch in zip(range(0xC0, 0xD0), "╡╢╣╤╥╦╧╨╩╪╫╬▀▄▌▐"):
    SUPPLEMENTARY[ch] = code

SINGLE_OF = {ch: b for b, ch in SINGLE.items() if b not in NOT_PRODUCED}
SINGLE_OF.update(SINGLE_ALIASES)


def internal_form(ch):
    """The internal bytes of one Unicode character, or None."""
    if ch in SINGLE_OF:
        return [SINGLE_OF[ch]]
    if ch in SUPPLEMENTARY:
        return [SS2, SUPPLEMENTARY[ch]]
    if ch in SPACING:
        return [SPACING[ch], 0x20]
    parts = unicodedata.normalize("NFD", ch)
    if len(parts) == 2 and ord(parts[0]) < 0x80 and parts[1] in DIACRITIC:
        return [DIACRITIC[parts[1]], ord(parts[0])]
    return None


# --- Overrides --------------------------------------------------------------
# Per table: foreign byte -> the character it stands for in our set (a name as
# unicodedata knows it), DROP, or PRIVATE(n) for SS2 and private code D0 + n.
DROP = "drop"


def PRIVATE(n):
    return ("private", n)


MSDOS_OVERRIDES = {
    CR: DROP,                           # CR LF becomes LF
    0x9E: PRIVATE(0),                   # PESETA SIGN
    0xA9: PRIVATE(1),                   # REVERSED NOT SIGN
    0xFC: PRIVATE(2),                   # SUPERSCRIPT LATIN SMALL LETTER N
    0xFE: PRIVATE(3),                   # BLACK SQUARE
    0xE1: "GREEK SMALL LETTER BETA",
    0xF9: "MIDDLE DOT",
    0xFA: "BULLET",
}
MACINTOSH_OVERRIDES = {
    CR: "LINE FEED",
    LF: "CARRIAGE RETURN",
    0xDB: "CURRENCY SIGN",
}
# The older Windows sets leave these bytes unassigned (the euro sign and the
# letters with caron came later): each keeps a private code of its own.
WINDOWS_LATIN1_OVERRIDES = {
    0x80: PRIVATE(0), 0x81: PRIVATE(1), 0x8D: PRIVATE(2), 0x8E: PRIVATE(3),
    0x8F: PRIVATE(4), 0x90: PRIVATE(5), 0x9D: PRIVATE(6), 0x9E: PRIVATE(7),
}
WINDOWS_LATIN2_OVERRIDES = {
    0x80: PRIVATE(0), 0x81: PRIVATE(1), 0x83: PRIVATE(2), 0x88: PRIVATE(3),
    0x90: PRIVATE(4), 0x98: PRIVATE(5),
}
VMS_OVERRIDES = {0xA0: DROP}
# The reserved bytes of the DEC Multinational set.
for b in (0xA4, 0xA6, 0xAC, 0xAD, 0xAE, 0xAF, 0xB4, 0xB8, 0xBE, 0xD0, 0xDE, 0xF0, 0xFE, 0xFF):
    VMS_OVERRIDES[b] = DROP

# Outward departures: internal byte -> foreign bytes, "~", DROP or "pair".
# Fallbacks shared by every table built from a codec.
COMMON_FALLBACKS = {
    0xA9: "'", 0xB9: "'", 0xAA: '"', 0xBA: '"', 0xAC: "-", 0xAD: "-",
    0xE4: "H", 0xE7: "D", 0xE8: "L", 0xED: "T", 0xF4: "h", 0xF7: "d", 0xF8: "l", 0xFD: "t",
    0xE9: "O", 0xF9: "o",
}
ESCAPED_CONTROLS = {NEL: "pair", PLD: "pair", PLU: "pair"}   # ESC E, ESC K, ESC L
KEPT_CONTROLS = {NEL: [NEL], PLD: [PLD], PLU: [PLU]}

TABLES = {}


def decode_with(codec):
    def decode(b):
        try:
            return bytes([b]).decode(codec)
        except UnicodeDecodeError:
            return None
    return decode


def decode_dec_mcs(b):
    run = subprocess.run(["iconv", "-f", "DEC-MCS", "-t", "UTF-8"], input=bytes([b]), capture_output=True)
    return run.stdout.decode("utf-8") if run.returncode == 0 and run.stdout else None


def s(text):
    return [ord(c) for c in text]


def build(name, decode, overrides, iso_c1, extra_pairs, outward_departures):
    """Builds one table from a codec; returns (inward, outward, pairs)."""
    inward = [0] * 256
    pairs = []
    for b in range(256):
        form = None
        if b in overrides:
            o = overrides[b]
            if o == DROP:
                form = []
            elif isinstance(o, tuple):
                form = [SS2, 0xD0 + o[1]]
            else:
                form = {"LINE FEED": [LF], "CARRIAGE RETURN": [CR]}.get(o) or internal_form(
                    unicodedata.lookup(o))
        elif 0x20 <= b < 0x80:
            form = [b]
        elif b < 0x20:
            form = [b] if b == 0 or 0x08 <= b <= 0x0F or b == ESC else []
        elif 0x80 <= b < 0xA0 and iso_c1:
            form = [b] if b in (NEL, PLD, PLU, CSI) else []
        else:
            ch = decode(b)
            if ch is None:
                sys.exit(f"{name}: byte {b:02X} has no character")
            form = internal_form(ch)
            if form is None:
                sys.exit(f"{name}: {b:02X} {unicodedata.name(ch, ch)} has no internal form")
        if len(form) == 1:
            assert form[0] not in (0, 255) or b == 0
            inward[b] = form[0]
        elif len(form) == 2:
            inward[b] = 255
            pairs.append(([b], form))
    pairs += [(s(f) if isinstance(f, str) else f, i) for f, i in extra_pairs]

    outward = [0] * 256
    for b in range(255, -1, -1):          # the lowest foreign byte wins
        if 0 < inward[b] < 255:
            outward[inward[b]] = b
    # The foreign byte 0xFF reads as "starts a sequence" in a table: a single
    # character that goes out to it needs a pair of its own.
    if 0 < inward[255] < 255:
        pairs.append(([255], [inward[255]]))
    for i in range(256):
        if 0x20 <= i < 0x80 or i == 0 or 0x08 <= i <= 0x0F or i == ESC:
            if outward[i] == 0:
                outward[i] = i
        elif i < 0x20:
            outward[i] = 0
        elif 0x80 <= i < 0xA0:
            outward[i] = outward[i] if i in (NEL, PLD, PLU) else 0
            if i == SS3:
                outward[i] = TILDE
            if i == CSI:
                outward[i] = 255
        elif 0xC1 <= i <= 0xCF or i == 0xC0:
            outward[i] = 0
        elif outward[i] == 0:
            if i in COMMON_FALLBACKS:
                outward[i] = ord(COMMON_FALLBACKS[i])
            elif i in NOT_PRODUCED - {0xF0} or i in (0xC0, 0xE5, 0xF3, 0xFF):
                outward[i] = 0
            else:
                outward[i] = TILDE
    for i, d in outward_departures.items():
        if d == "pair":
            outward[i] = 255
        elif d == DROP:
            outward[i] = 0
        else:
            outward[i] = d[0] if isinstance(d, list) else ord(d)
    # Pairs stand in for what the foreign set lacks: a diacritic or SS2 goes
    # to them when some pair starts with it, a single character when no
    # foreign byte has it.
    produced = {v for v in inward if 0 < v < 255}
    starts = {i[0] for f, i in pairs}
    for i in range(256):
        if 0xC1 <= i <= 0xCF or i == SS2:
            outward[i] = 255 if i in starts else 0
    for f, i in pairs:
        if len(i) == 1 and i[0] not in produced and i[0] not in outward_departures:
            outward[i[0]] = 255
    pairs.sort(key=lambda p: p[0])         # stable: equal foreign strings keep their order
    return inward, outward, pairs


IJ_PAIRS = [("IJ", [0xE6]), ("ij", [0xF6])]
ANGLE_PAIRS = [("<", [SS2, 0x30]), (">", [SS2, 0x31])]
OE_PAIRS = [("OE", [0xEA]), ("oe", [0xFA])]
AE_PAIRS = [("AE", [0xE1]), ("ae", [0xF1])]
ESC_PAIRS = [([ESC, ord("E")], [NEL]), ([ESC, ord("K")], [PLD]), ([ESC, ord("L")], [PLU])]
CSI_PAIR = [([ESC, ord("[")], [CSI])]

TABLES["Msdos"] = build(
    "MS-DOS", decode_with("cp437"), MSDOS_OVERRIDES, False,
    [([CR, LF], [LF]), ([CR, LF], [NEL]), ([ESC, ord("K")], [PLD]), ([ESC, ord("L")], [PLU])] + CSI_PAIR
    + ANGLE_PAIRS + IJ_PAIRS[:1] + OE_PAIRS[:1] + IJ_PAIRS[1:] + OE_PAIRS[1:] + [("ss", [0xFB])],
    {LF: "pair", CR: "~", NEL: "pair", PLD: "pair", PLU: "pair", 0xE9: "~", 0xFB: "pair"})
TABLES["Macintosh"] = build(
    "Macintosh", decode_with("mac_roman"), MACINTOSH_OVERRIDES, False,
    ESC_PAIRS[:1] + CSI_PAIR + IJ_PAIRS,
    {NEL: "pair", PLD: "~", PLU: "~", 0xE7: "~", 0xF7: "~", 0xE8: "~", 0xF8: "~"})
TABLES["WindowsLatin1"] = build(
    "Windows Latin-1", decode_with("cp1252"), WINDOWS_LATIN1_OVERRIDES, False,
    ESC_PAIRS + CSI_PAIR + IJ_PAIRS, ESCAPED_CONTROLS)
TABLES["Latin1"] = build(
    "Latin-1", decode_with("latin-1"), {}, True,
    CSI_PAIR + ANGLE_PAIRS + IJ_PAIRS[:1] + OE_PAIRS[:1] + IJ_PAIRS[1:] + OE_PAIRS[1:],
    {**KEPT_CONTROLS, 0xAE: [0xB7]})
TABLES["WindowsLatin2"] = build(
    "Windows Latin-2", decode_with("cp1250"), WINDOWS_LATIN2_OVERRIDES, False,
    ESC_PAIRS + CSI_PAIR + AE_PAIRS[:1] + IJ_PAIRS[:1] + OE_PAIRS[:1] + AE_PAIRS[1:] + IJ_PAIRS[1:]
    + OE_PAIRS[1:], ESCAPED_CONTROLS)
TABLES["Latin2"] = build(
    "Latin-2", decode_with("iso8859_2"), {}, True,
    CSI_PAIR + ANGLE_PAIRS + AE_PAIRS[:1] + IJ_PAIRS[:1] + OE_PAIRS[:1] + AE_PAIRS[1:] + IJ_PAIRS[1:]
    + OE_PAIRS[1:], KEPT_CONTROLS)
TABLES["Vms"] = build(
    "VMS", decode_dec_mcs, VMS_OVERRIDES, True,
    CSI_PAIR + ANGLE_PAIRS + IJ_PAIRS, {**KEPT_CONTROLS, 0xA0: "~"})


def build_ascii():
    inward = [b if b <= 0x18 or b == ESC or 0x20 <= b < 0x80 else 0 for b in range(256)]
    outward = [0] * 256
    for i in range(256):
        if i <= 0x18 or i == ESC or 0x20 <= i < 0x80:
            outward[i] = i
        elif i == NEL:
            outward[i] = LF
        elif i in (PLD, PLU, SS2, SS3):
            outward[i] = TILDE
        elif i == CSI:
            outward[i] = 255
        elif 0xA1 <= i <= 0xFE and not 0xC1 <= i <= 0xCF and i not in (0xC0, 0xE5, 0xF3):
            outward[i] = TILDE   # unused positions and diacritics stay dropped
    for i, c in {0xA9: "'", 0xB9: "'", 0xAA: '"', 0xBA: '"', 0xA4: "$"}.items():
        outward[i] = ord(c)
    return inward, outward, [([ESC, ord("[")], [CSI])]


TABLES["Ascii"] = build_ascii()


def hex_rows(rows):
    data = bytes.fromhex("".join(rows))
    assert len(data) == 256, len(data)
    return list(data)


def unchanged_ascii(rows):
    """Rows 00, 80, A0, C0, E0 given; 20 to 7F unchanged."""
    return hex_rows([rows[0], bytes(range(0x20, 0x80)).hex()] + rows[1:])


EBCDIC_INWARD = hex_rows([
    "000102037E097E7F00007E0B0C0D0E0F101112137E85087E187E7E7E7E7E7E7E",
    "7E7E7E007E0A171B00007E7E00050607000016007E7E7E040000007E1415007E",
    "20000000000000000000A22E3C282BF52600000000000000000021242A293B7E",
    "D02F00000000000000007C2C255F3E3F000000000000000000603A2340273D22",
    "00616263646566676869007E7E7E7E7E006A6B6C6D6E6F707172007E7E7EB17E",
    "7E7E737475767778797A007E7E5B7E7EB0D1B2B37E7E7E7E7E7E007E7E5D7E2D",
    "7B4142434445464748490000D500A5007D4A4B4C4D4E4F505152000000000000",
    "5C00535455565758595A00007E000000303132333435363738397E0000000000"])
EBCDIC_OUTWARD = hex_rows([
    "00010203372D2E2F1605250B0C0D0E0F101112133C3D32261800002700000000",
    "405A7F7B5B6C507D4D5D5C4E6BBF4B61F0F1F2F3F4F5F6F7F8F97A5E4C7E6E6F",
    "7CC1C2C3C4C5C6C7C8C9D1D2D3D4D5D6D7D8D9E2E3E4E5E6E7E8E9ADE0BDA16D",
    "79818283848586878889919293949596979899A2A3A4A5A6A7A8A9C06AD0A107",
    "0000000000150000000000A1A100A1A10000000000000000000000FF00000000",
    "00A14AA15BCE7BA1A1A1A1A1A1A1A1A1B09EB2B3A1A1A1A1A1A1A1A1A1A1A1A1",
    "0000000000000000000000000000000060B1A1A1A1CCA1A1A1A1A1A1A1A1A1A1",
    "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A14FA1A1A1A1A1A1A1A1A100"])
TABLES["Ebcdic"] = (EBCDIC_INWARD, EBCDIC_OUTWARD, [([0x27, 0xAD], [CSI])])

EUROPEAN3_INWARD = unchanged_ascii([
    "00FFFFFFFFFFFFB008090A0B0C0D0E0F00000000B6A7A3FF0000001BFF000000",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFBDADFFFFFFFFFFAEFFFFFFBEFFFFAF",
    "FFFFFFFFFFFFBFD0D1D2D3D4D5FFD6D7D8D9FFFFACFFFFFFDADBFFFFFFDCFFFF",
    "FFBCA1A6FFFFFFFFFFFFDDFFFFFFFFDEDFE0FFF0E1F1FFE2F2FFFFE3F3E4F4FF",
    "FFE8FFE5FFFFF5E6F6FFE7F7F8E9F9EAFFFAFFFFFFEBFBECFCEDEFFDEEFEFF00"])
EUROPEAN3_OUTWARD = unchanged_ascii([
    "000000000000000008090A0B0C0D0E0F00000000000000000000001B00000000",
    "0000000000FF0000000000FFFF00FF7E0000000000000000000000FF00000000",
    "7EC27E167E7EC3157E27227EB492989F077E7E7E7E7E147E7E27227EC1919CA6",
    "00FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA7A8A9AAABACAEAFB0B1B8B9BDCACFD0",
    "D1D4D7DBDDE3E7EAE1EDEFF5F7F9FCFAD3D5D8DCDEE6E8EBECEEF1F6F8FBFD00"])
EUROPEAN3_PAIRS = (
    "01=C2AE 02=C2D4 03=C2D8 04=C2DC 05=C2E4 06=C2EA 17=C2EE 1B45=85 1B4B=8B 1B4C=8C 1B5B=9B "
    "1C=C845 80=CB43 81=C875 82=C265 83=C361 84=C861 85=C161 86=CA61 87=CB63 88=C365 89=C865 "
    "8A=C165 8B=C869 8C=C369 8D=C169 8E=C841 8F=CA41 90=C245 93=C36F 94=C86F 95=C16F 96=C375 "
    "97=C175 99=C84F 9A=C855 9B=C96F 9D=C94F 9E=C2BE A0=C261 A1=C269 A2=C26F A3=C275 A4=C46E "
    "A5=C44E AD=C2D5 B2=C2D9 B3=8E41 B5=C241 B6=C341 B7=C141 BA=8E47 BB=8E49 BC=8E4B BE=C8DC "
    "BF=8E43 C0=8E44 C4=8E40 C5=C220 C6=C461 C7=C441 C8=8E4A C9=8E48 CB=C2DD CC=C8DD CD=8E46 "
    "CE=CCDC D2=C345 D6=C249 D9=8E45 DA=8E42 DF=C2F4 E0=C24F E2=C34F E4=C46F E5=C44F E9=C255 "
    "F0=C8EA F2=C2FA F3=C8FA F4=CCFA FE=C2FE")
TABLES["European3"] = (EUROPEAN3_INWARD, EUROPEAN3_OUTWARD,
                       [(list(bytes.fromhex(f)), list(bytes.fromhex(i)))
                        for f, i in (p.split("=") for p in EUROPEAN3_PAIRS.split())])

# --- Output -------------------------------------------------------------------

ORDER = ["Ascii", "Macintosh", "Msdos", "Ebcdic", "WindowsLatin1", "Latin1", "WindowsLatin2",
         "Latin2", "European3", "Vms"]
TITLES = {
    "Ascii": "ASCII", "Macintosh": "Mac OS Roman", "Msdos": "code page 437 (MS-DOS)",
    "Ebcdic": "EBCDIC", "WindowsLatin1": "code page 1252 (Windows Latin-1)",
    "Latin1": "ISO 8859-1", "WindowsLatin2": "code page 1250 (Windows Latin-2)",
    "Latin2": "ISO 8859-2", "European3": "European 3", "Vms": "DEC Multinational (VMS)",
}


def byte_table(values):
    lines = []
    for row in range(0, 256, 16):
        cells = ", ".join(f"0x{v:02x}" for v in values[row:row + 16])
        lines.append(f"    {cells},  // {row:02x}")
    return "\n".join(lines)


def emit(name, inward, outward, pairs):
    strings, index = [], []
    for f, i in pairs:
        assert 0 not in f and 0 not in i
        index.append(len(strings))
        strings += f + [0]
        index.append(len(strings))
        strings += i + [0]
    assert len(strings) < 0xFFFF
    index.append(0xFFFF)
    out = [f"// {TITLES[name]}: {len(pairs)} sequence pair{'' if len(pairs) == 1 else 's'}.",
           f"const unsigned char k{name}Inward[256] = {{", byte_table(inward), "};",
           f"const unsigned char k{name}Outward[256] = {{", byte_table(outward), "};",
           f"const unsigned char k{name}Sequences[{len(strings)}] = {{"]
    line = []
    for f, i in pairs:
        line.append(", ".join(f"0x{v:02x}" for v in f + [0] + i + [0]))
    for k in range(0, len(line), 4):
        out.append("    " + ", ".join(line[k:k + 4]) + ",")
    out.append("};")
    out.append(f"const uint16_t k{name}Index[{len(index)}] = {{")
    for k in range(0, len(index), 16):
        out.append("    " + ", ".join(str(v) for v in index[k:k + 16]) + ",")
    out.append("};")
    out.append(f"const TranslationTables k{name}Tables = {{k{name}Outward, k{name}Inward, "
               f"k{name}Sequences, k{name}Index}};")
    return "\n".join(out)


def main():
    parts = [
        "// translation_tables.cc: the built-in character translation tables.",
        "//",
        "// GENERATED by tools/gen_translation_tables.py; do not edit, change the",
        "// generator and run it again. Layout and meaning: translation_sets.h.",
        "#include <cstdint>",
        "",
        '#include "bpi/documents/translation_sets.h"',
        "",
        "namespace zq::documents {",
        "",
    ]
    for name in ORDER:
        parts.append(emit(name, *TABLES[name]))
        parts.append("")
    parts.append("}  // namespace zq::documents")
    with open("bpi/documents/translation_tables.cc", "w", encoding="ascii") as f:
        f.write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
