"""The rooms of orbit determination stand on one another in floors: a file of a
room (its public headers under include/vornalis/<room>, its sources and
private headers under src/<room>) includes headers of rooms on lower floors
only. An include that runs up or across a floor is a tangle unless it is
listed in `KEPT` with the reason it stays."""

from __future__ import annotations

import re

from references import REPO

ROOT = REPO / "orbit_determination"

# Lowest first. Rooms on one floor do not include one another.
FLOORS = [
    {"common"},
    {"observation"},
    {"observations", "queries", "weighting", "rejection", "covariance_gate", "attributable"},
    {"debiasing", "influence", "systematic_ranging", "nuisance"},
    {"config"},
    {"iod"},
    {"od"},
    {"determine"},
    {"session", "planning"},
]

# (including file, included header): why the include stays.
KEPT: dict[tuple[str, str], str] = {}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def floor_of(room: str) -> int:
    [floor] = [k for k, rooms in enumerate(FLOORS) if room in rooms]
    return floor


def rooms() -> set[str]:
    return {p.name for p in (ROOT / "src").iterdir() if p.is_dir()} | \
        {p.name for p in (ROOT / "include" / "vornalis").iterdir() if p.is_dir()}


def includes_across_rooms():
    """(including file, its room, included header, that header's room) for
    every include of another room's header."""
    known = rooms()
    for base in (ROOT / "src", ROOT / "include" / "vornalis"):
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            room = path.relative_to(base).parts[0]
            for header in INCLUDE.findall(path.read_text()):
                parts = header.split("/")
                target = parts[1] if parts[0] == "vornalis" and len(parts) > 2 else parts[0]
                if target in known and target != room:
                    yield str(path.relative_to(ROOT)), room, header, target


def test_every_room_has_a_floor():
    placed = set().union(*FLOORS)
    assert rooms() - placed == set()
    assert placed - rooms() == set()


def test_includes_run_down_the_floors():
    kept_seen = set()
    tangles = []
    for file, room, header, target in includes_across_rooms():
        if floor_of(target) < floor_of(room):
            continue
        if (file, header) in KEPT:
            kept_seen.add((file, header))
            continue
        tangles.append(f"{file} includes {header} ({room} on floor {floor_of(room)}, "
                       f"{target} on floor {floor_of(target)})")
    assert tangles == []
    # A kept include that no longer exists must leave the list.
    assert set(KEPT) - kept_seen == set()
