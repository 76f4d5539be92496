"""Hand-written astrometry fixtures: ADES pipe-separated texts valid under the
standard's general schema, and MPC 80-column records, written from the
published format descriptions. Shared by the reader's cross-checks and the
C interface tests."""

from __future__ import annotations

# Every column that optical rows read, padded, with the full observation context.
PSV_OPTICAL = """\
# version=2022
# observatory
! mpcCode C51
! name WISE
# submitter
! name A. Observer
! institution Somewhere
# observers
! name A. Observer
! name B. Observer
# measurers
! name C. Measurer
# telescope
! design Reflector
! aperture 0.4
! detector CCD
! fRatio 3.5
# software
! astrometry own
# fundingSource NASA
# comment
! line A comment line, with commas.
permID |provID    |trkSub  |obsID     |obsSubID|trkID    |mode|stn |prog|sys    |ctr|pos1        |pos2         |pos3       |obsTime                 |ra          |dec         |rmsRA|rmsDec|rmsCorr|astCat|mag  |rmsMag|band|photCat|photAp|logSNR|seeing|exp |rmsFit|nStars|notes|remarks
  433  |2004 MN4  |trk0001 |Aa0000001 |001     |00000001 |CCD |C51 |01  |ICRF_KM|399|-2000.123456|5500.25      |3000.5     |2024-01-15T12:00:00.000Z|187.50000001|-0.50000001 |0.10 |0.20  |-0.3   |Gaia2 |18.52|0.05  |V   |Gaia2  |1.5   |2.25  |1.1   |30.0|0.12  |17    |K    |first row
       |2004 MN4  |        |          |        |         |CCD |C51 |    |ICRF_KM|399|-2000.5     |5500.75      |3000.25    |2024-01-15T12:30:00.5Z  |187.6       |-0.4        |0.1  |0.1   |       |Gaia3 |     |      |    |       |      |      |      |    |      |      |     |
"""

# Delay and Doppler rows; the second table has no "com" column.
PSV_RADAR = """\
# version=2022
# observatory
! mpcCode 253
# submitter
! name R. Adar
# measurers
! name R. Adar
# telescope
! design Antenna
! aperture 70.0
! detector Radar
permID|provID  |trkSub|trx|rcv|obsTime             |delay           |rmsDelay|doppler|rmsDoppler|logSNR|com|frq |remarks
101955|1999 RQ36|      |253|253|2011-09-21T06:40:00Z|1222.701256708|1.0     |       |          |      |1  |8560|delay row
101955|         |      |253|253|2011-09-21T06:50:00Z|                |        |-4.2315|0.25      |3.25  |0  |8560|
permID|trx|rcv|obsTime             |doppler |rmsDoppler|frq
101955|253|251|2011-09-22T06:50:00Z|10.5    |1.0       |2380
"""

# Two blocks, each opened by "# observatory", optical and radar tables in one
# file.
PSV_TWO_BLOCKS = """\
# version=2022
# observatory
! mpcCode F51
# submitter
! name P. One
# measurers
! name P. One
# telescope
! design Reflector
! aperture 1.0
! detector CCD
permID|mode|stn|obsTime|ra|dec|astCat
1|CCD|F51|2020-02-01T10:00:00Z|10.5|20.25|Gaia2
2|CCD|F51|2020-02-01T10:20:00Z|10.6|20.35|Gaia2
# observatory
! mpcCode 568
# submitter
! name P. Two
# measurers
! name P. Two
# telescope
! design Reflector
! aperture 0.5
! detector CCD
provID|mode|stn|obsTime|ra|dec|astCat|mag|band
2020 AB|CCD|568|2020-02-02T11:00:00Z|11.5|-21.25|UCAC4|20.5|G
permID|trx|rcv|obsTime|delay|rmsDelay|frq|com
3|253|253|2020-02-03T00:00:00Z|100.125|0.5|8560|1
"""

PSV_FIXTURES = {"optical": PSV_OPTICAL, "radar": PSV_RADAR, "two_blocks": PSV_TWO_BLOCKS}


def mpc80(perm="", prov="", note2="C", date="2024 01 15.50000", ra="12 30 00.000", dec="-00 30 00.00",
          mag="18.5", band="V", cat="V", stn="568") -> str:
    """One 80-column optical record from its fields (columns 1-5, 6-12, 15,
    16-32, 33-44, 45-56, 66-70, 71, 72, 78-80)."""
    line = [" "] * 80

    def put(column: int, text: str) -> None:
        line[column - 1:column - 1 + len(text)] = list(text)

    put(1, perm.ljust(5)[:5])
    put(6, prov.ljust(7)[:7])
    put(15, note2)
    put(16, date)
    put(33, ra)
    put(45, dec)
    put(66, mag.rjust(5)[:5])
    put(71, band)
    put(72, cat)
    put(78, stn)
    return "".join(line)


# Records with the values that the reader must give; designations follow the
# packed forms of the MPC (cycle counts 0, 1 and 619).
MPC80_RECORDS = [
    (mpc80(perm="00433"), {"perm_id": "433"}),
    (mpc80(perm="A0000", cat="L"), {"perm_id": "100000", "ast_cat": "2MASS"}),
    (mpc80(perm="~0000", note2="A"), {"perm_id": "620000", "mode": "PHO"}),
    (mpc80(perm="~000z", cat="q"), {"perm_id": "620061", "ast_cat": "UCAC4"}),
    (mpc80(perm="z9999", cat="W"), {"perm_id": "619999", "ast_cat": "Gaia3"}),
    (mpc80(prov="K07Tf8A"), {"prov_id": "2007 TA418"}),
    (mpc80(prov="J95X00A", date="1995 12 01.25   "), {"prov_id": "1995 XA"}),
    (mpc80(prov="K07A01B", note2="n", cat="o"), {"prov_id": "2007 AB1", "mode": "VID", "ast_cat": "USNOB1"}),
    (mpc80(prov="K07Az9B", note2="M", mag="", band=" "), {"prov_id": "2007 AB619", "mode": "MIC"}),
    (mpc80(perm="00433", prov="K07Tf8A", note2="T"), {"perm_id": "433", "prov_id": "2007 TA418", "mode": "MER"}),
    (mpc80(prov="ABC1234", ra="00 00 00.001", dec="+89 59 59.99", mag="", band="R"),
     {"trk_sub": "ABC1234", "band": "R"}),
    (mpc80(perm="00001", date="2024 01 15.1     ", stn="G96"), {"perm_id": "1"}),
]
