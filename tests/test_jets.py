"""Jet values and derivatives against exact symbolic derivatives.

sympy differentiates each formula exactly; mpmath evaluates the derivatives at
40 significant digits at the same binary inputs the jets see. The jets must
agree to 1e-13 relative to the largest derivative of the same order: every
coefficient is a short sum of products, so its rounding error is a few ulps of
the largest terms of that order.
"""

from __future__ import annotations

import functools
import itertools

import mpmath
import pytest
import sympy

from references import run_probe

# Formulas in reverse Polish notation over four slots a, b, c, d; each case maps
# them onto variables (0, 1, 2, N-1) modulo N, so that small N merges slots and
# large N reaches the last variable.
FORMULAS = {
    "mul-add": "a b * c +",
    "div": "a b / c d * -",
    "const-over": "c:2 a b * c:1 + /",
    "mixed-scalars": "a neg b mulc:2.5 + c rsubc:0.5 * d divc:3 + d addc:-4 *",
    "sqrt": "a b * c + sqrt",
    "pow-2.5": "a b * c + pow:2.5",
    "pow-neg": "a b * c + pow:-1.5",
    "sin": "a b c * + sin",
    "cos": "a b c * + cos",
    "tan": "a b c * + tan",
    "sinh": "a b * d + sinh",
    "cosh": "a b * d + cosh",
    "asin": "a b * c + asin",
    "acos": "a b * c + acos",
    "atan": "a b * c + atan",
    "exp": "a b * d * c + exp",
    "ln": "a b * c + ln",
    "abs": "a b * c - abs",
    "atan2-q1": "a b * c + d c * atan2",
    "atan2-q3": "a b * c - b d * atan2",
    "kepler-like": "a a * b b * + c c * + sqrt a b atan2 sin b cos * rsubc:1 /",
}

# (order, n_vars): every kind the system instantiates, plus small ones for other callers.
KINDS = [(1, 2), (1, 3), (1, 4), (1, 6), (1, 9), (1, 12), (1, 15), (2, 3), (2, 6), (2, 9), (3, 3), (3, 6), (3, 9)]

SLOT_VALUES = {"a": 0.3, "b": -0.7, "c": 0.45, "d": 1.2}


def slot_map(n: int) -> dict[str, int]:
    return {"a": 0 % n, "b": 1 % n, "c": 2 % n, "d": (n - 1) % n}


def point(n: int) -> list[float]:
    """Variable values: each slot's value at its first variable, others distinct."""
    x = [0.1 * (i + 1) for i in range(n)]
    seen = set()
    for name, var in slot_map(n).items():
        if var not in seen:
            x[var] = SLOT_VALUES[name]
            seen.add(var)
    return x


def to_probe(rpn: str, n: int) -> str:
    m = slot_map(n)
    return " ".join(f"x{m[t]}" if t in m else t for t in rpn.split())


def to_sympy(rpn: str, symbols: list[sympy.Symbol]):
    stack = []
    unary = {"neg": lambda u: -u, "sqrt": sympy.sqrt, "sin": sympy.sin, "cos": sympy.cos, "tan": sympy.tan,
             "sinh": sympy.sinh, "cosh": sympy.cosh, "asin": sympy.asin, "acos": sympy.acos, "atan": sympy.atan,
             "exp": sympy.exp, "ln": sympy.log, "abs": sympy.Abs}
    with_number = {"pow": lambda u, c: u ** c, "addc": lambda u, c: u + c, "mulc": lambda u, c: u * c,
                   "divc": lambda u, c: u / c, "rsubc": lambda u, c: c - u, "rdivc": lambda u, c: c / u}
    binary = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": lambda a, b: a / b,
              "atan2": sympy.atan2}
    for tok in rpn.split():
        if tok.startswith("x"):
            stack.append(symbols[int(tok[1:])])
        elif tok.startswith("c:"):
            stack.append(sympy.Rational(float(tok[2:])))  # the exact binary value of the double
        elif ":" in tok:
            op, num = tok.split(":")
            stack.append(with_number[op](stack.pop(), sympy.Rational(float(num))))
        elif tok in binary:
            b, a = stack.pop(), stack.pop()
            stack.append(binary[tok](a, b))
        else:
            stack.append(unary[tok](stack.pop()))
    (expr,) = stack
    return expr


@functools.lru_cache(maxsize=None)
def reference(rpn: str, order: int, n: int) -> list[list[float]]:
    """Exact derivatives grouped by order: [[value], gradient, packed Hessian, packed third]."""
    symbols = sympy.symbols(f"x0:{n}", real=True)
    expr = to_sympy(to_probe(rpn, n), list(symbols))
    x = point(n)
    used = sorted(expr.free_symbols, key=lambda s: int(s.name[1:]))
    mpmath.mp.dps = 40
    subs = {s: sympy.Rational(v) for s, v in zip(symbols, x)}

    def ev(e) -> float:
        if e == 0:
            return 0.0
        return float(sympy.N(e.subs(subs), 40))

    grads = {s: sympy.diff(expr, s) for s in used}
    groups = [[ev(expr)], [ev(grads[s]) if s in grads else 0.0 for s in symbols]]
    if order >= 2:
        hess = {}
        row = []
        for i, j in ((i, j) for i in range(n) for j in range(i + 1)):
            si, sj = symbols[i], symbols[j]
            if si in grads and sj in grads:
                hess[(i, j)] = sympy.diff(grads[si], sj)
                row.append(ev(hess[(i, j)]))
            else:
                row.append(0.0)
        groups.append(row)
    if order >= 3:
        row = []
        for i in range(n):
            for j in range(i + 1):
                for k in range(j + 1):
                    h = hess.get((i, j))
                    row.append(ev(sympy.diff(h, symbols[k])) if h is not None and symbols[k] in grads else 0.0)
        groups.append(row)
    return groups


def split_groups(values: list[float], order: int, n: int) -> list[list[float]]:
    sizes = [1, n, n * (n + 1) // 2, n * (n + 1) * (n + 2) // 6][: order + 1]
    out, pos = [], 0
    for size in sizes:
        out.append(values[pos:pos + size])
        pos += size
    assert pos == len(values)
    return out


CASES = [(name, order, n) for (order, n), name in itertools.product(KINDS, FORMULAS)]


@pytest.fixture(scope="module")
def probe_answers():
    lines = [f"{order} {n} " + " ".join(repr(v) for v in point(n)) + " ; " + to_probe(FORMULAS[name], n)
             for name, order, n in CASES]
    return dict(zip(CASES, run_probe("jet_probe", lines)))


@pytest.mark.parametrize("name,order,n", CASES, ids=[f"{nm}-o{o}-n{n}" for nm, o, n in CASES])
def test_jet_derivatives_match_symbolic_reference(probe_answers, name, order, n):
    answer = probe_answers[(name, order, n)]
    assert not answer.startswith("error"), answer
    got = split_groups([float(v) for v in answer.split()], order, n)
    want = reference(FORMULAS[name], order, n)
    for level, (g, w) in enumerate(zip(got, want)):
        scale = max(abs(v) for v in w) or 1.0
        for idx, (gv, wv) in enumerate(zip(g, w)):
            assert abs(gv - wv) <= 1e-13 * scale, (
                f"order-{level} coefficient {idx}: jet {gv!r}, reference {wv!r}")
