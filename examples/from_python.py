"""The engine from Python: the Earth's heliocentric ICRF state (AU, AU/day) on
2024-01-01 TDB from DE421. Usage: python examples/from_python.py <de421.bsp>"""
import sys

import numpy as np

import _vornalis_rs as vornalis

vornalis._initialize(de440_path=sys.argv[1], gm_path="examples/data/gm_planets.tpc")
print(vornalis._get_states(399, 10, np.array([60310.0]), 0))
