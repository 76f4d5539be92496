"""Text PCK GM values against CSPICE and against the file's own decimal text.

The kernel below follows the layout of NAIF's GM kernels (a KPL/PCK header,
commentary in \\begintext blocks, BODY<id>_GM = ( value ) with D exponents),
with other keywords mixed in as a planetary constants kernel has them: lists of
several values on a line, assignments continued over lines, and keys that only
begin with a body's GM name. The reader must keep exactly the GM assignments:
the same ids as CSPICE's kernel pool holds under BODY*_GM, with the values of
the decimal text correctly rounded.
"""

from __future__ import annotations

import json
import re

import pytest
import spiceypy as sp

import references as ref

GM_KERNEL = r"""KPL/PCK

   Planetary and asteroid GM values for tests, laid out as NAIF's
   gm_de kernels are. BODY10_GM = ( 1.0 ) in commentary is not data.

   Sun, planetary system barycentres:

   \begindata

      BODY10_GM      = ( 1.3271244004127942D+11 )
      BODY1_GM       = ( 2.2031868551400003D+04 )
      BODY2_GM       = ( 3.2485859200000000D+05 )
      BODY3_GM       = ( 4.0350323562548019D+05 )
      BODY4_GM       = ( 4.2828375815756102D+04 )
      BODY5_GM       = ( 1.2671276409999998D+08 )
      BODY6_GM       = ( 3.7940584841799997D+07 )
      BODY7_GM       = ( 5.7945563999999985D+06 )
      BODY8_GM       = ( 6.8365271005803989D+06 )
      BODY9_GM       = ( 9.7550000000000000D+02 )

   \begintext

   Planets, Moon and Pluto:

   \begindata

      BODY199_GM     = ( 2.2031868551400003D+04 )
      BODY299_GM     = ( 3.2485859200000000D+05 )
      BODY399_GM     = ( 3.9860043550702266D+05 )
      BODY301_GM     = ( 4.9028001184575496D+03 )
      BODY999_GM     = ( 8.6961381776223385d+02 )

   \begintext

   Other constants of the Earth, as a planetary constants kernel carries them:

   \begindata

      BODY399_RADII     = ( 6378.1366   6378.1366   6356.7519 )
      BODY399_POLE_RA   = (    0.       -0.641         0. )
      BODY399_PM        = (  190.147   360.9856235     0.
                          )
      BODY399_GML       = ( 1.0D+00 )
      BODY399_GM_SIGMA  = ( 4.0D-04 )
      BODY399_NUT_PREC_ANGLES = ( 125.045  -1935.5364525000
                                  250.089  -3871.0729050000 )

   \begintext

   Asteroids (NAIF id 2000000 + number):

   \begindata

      BODY2000001_GM = ( 6.2628888644409933E+01 )
      BODY2000002_GM = ( 1.3665878145967422D+01 )
      BODY2000004_GM = ( 1.7288232879171513D+01 )
      BODY2000010_GM = ( 5.6251476453852289D+00 )
      BODY2000016_GM = ( 1.5921492037000000D+00 )
      BODY2000704_GM = ( 2.3002232003891736D+00 )

   \begintext
"""


def probe_gm(path):
    answer = json.loads(ref.run_probe("ephdata_probe", [f"tpc {path}"])[0])
    assert "gm" in answer, answer
    return {int(i): v for i, v in answer["gm"]}


def decimal_text_values(text):
    """GM values of the kernel's data lines, correctly rounded from their text."""
    values = {}
    for m in re.finditer(r"^\s*BODY(\d+)_GM\s*=\s*\(\s*(\S+)\s*\)\s*$", text, re.M):
        values[int(m.group(1))] = float(m.group(2).replace("D", "E").replace("d", "e"))
    return values


def cspice_gm(path):
    sp.kclear()
    try:
        sp.furnsh(str(path))
        names = sp.gnpool("BODY*_GM", 0, 1000)
        out = {}
        for name in names:
            body = int(name[4:-3])
            values = sp.gdpool(name, 0, 10)
            assert len(values) == 1, name
            out[body] = values[0]
        return out
    finally:
        sp.kclear()


@pytest.mark.parametrize("text", [GM_KERNEL, ref.TEXT_PCK_GM], ids=["gm-kernel", "shared-fixture"])
def test_reads_exactly_the_gm_assignments(tmp_path, text):
    path = tmp_path / "gm.tpc"
    path.write_text(text)
    got = probe_gm(path)
    # The decimal text in the commentary is not data, so only data lines count.
    data_only = "\n".join(block.split("\\begintext")[0] for block in text.split("\\begindata")[1:])
    assert got == decimal_text_values(data_only)
    spice = cspice_gm(path)
    assert got.keys() == spice.keys()
    for body, value in spice.items():
        # CSPICE's own decimal parsing is off by a few ulps (its values are not
        # correctly rounded); the exact check is the one against the text above.
        assert got[body] == pytest.approx(value, rel=1e-15, abs=0), body


def test_windows_line_ends_and_errors_name_the_line(tmp_path):
    (tmp_path / "lf.tpc").write_text(GM_KERNEL)
    path = tmp_path / "crlf.tpc"
    path.write_bytes(GM_KERNEL.replace("\n", "\r\n").encode())
    assert probe_gm(path) == probe_gm(tmp_path / "lf.tpc")
    bad = GM_KERNEL.replace("BODY2000016_GM = ( 1.5921492037000000D+00 )", "BODY2000016_GM = ( 1.59 2.0 )")
    path.write_text(bad)
    line_number = bad.splitlines().index("      BODY2000016_GM = ( 1.59 2.0 )") + 1
    answer = json.loads(ref.run_probe("ephdata_probe", [f"tpc {path}"])[0])
    assert answer == {"error": f'failed to load GM: TPC parse error at line {line_number}: cannot parse GM value: '
                               f'"1.59 2.0"\n  line:       BODY2000016_GM = ( 1.59 2.0 )'}
