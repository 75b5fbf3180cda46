"""Projection, triangulation and image maps checked against a numpy
reference of the camera model, written independently of the core."""
import numpy as np
import pytest

from test_project_calibration import camera, loaded, spline

POSE0 = (2.0, -3.0, 1.0, 10.0, -20.0, 1000.0)
POSE1 = (-1.0, 12.0, 2.0, -150.0, 10.0, 1010.0)
INTRINSICS0 = (512.5, 400.25, 1000.0, 1010.0, 0.0)
INTRINSICS1 = (505.0, 390.0, 990.0, 1000.0, 0.0)


def rotation(alpha, beta, gamma):
    a, b, g = np.radians([alpha, beta, gamma])
    rx = np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
    ry = np.array([[np.cos(b), 0, np.sin(b)], [0, 1, 0], [-np.sin(b), 0, np.cos(b)]])
    rz = np.array([[np.cos(g), -np.sin(g), 0], [np.sin(g), np.cos(g), 0], [0, 0, 1]])
    return rz @ ry @ rx


def to_camera(pose, world):
    return rotation(*pose[:3]) @ np.asarray(world, float) + np.asarray(pose[3:])


def distort(x, y, c):
    k1, k2, k3, t1, t2, t3, t4, s1, s2, s3, s4 = c
    r2 = x * x + y * y
    radial = k1 * r2 + k2 * r2 ** 2 + k3 * r2 ** 3
    a, b = t1 + t3 * r2, t2 + t4 * r2
    return (x * (1 + radial) + 2 * a * x * y + b * (r2 + 2 * x * x) + s1 * r2 + s3 * r2 ** 2,
            y * (1 + radial) + a * (r2 + 2 * y * y) + 2 * b * x * y + s2 * r2 + s4 * r2 ** 2)


def pinhole_pixel(intrinsics, coefficients, counts_on, p):
    cx, cy, fx, fy, skew = intrinsics
    x, y = p[0] / p[2], p[1] / p[2]
    if counts_on:
        x, y = distort(x, y, coefficients)
    return fx * x + cx + skew * y, fy * y + cy


def monomials(x, y, top):
    return [x ** (d - j) * y ** j for d in range(2, top + 1) for j in range(d + 1)]


def qpt_ray(intrinsics, system_type, direction, offset, u, v):
    # Back-projection of the ray model: distorted direction, offset origin.
    cx, cy, fx, fy, skew = intrinsics
    y = (v - cy) / fy
    x = (u - cx - y * skew) / fx
    dx, dy = distort(x, y, (list(direction) + [0.0] * 11)[:11])
    off = list(offset) + [0.0] * (36 - len(offset))
    if system_type in (0, 3):
        m = monomials(x, y, 5)
        o = (np.dot(off[:18], m), np.dot(off[18:36], m))
    elif system_type in (1, 4):
        px, py = distort(x, y, off[:11])
        o = (px - x, py - y)
    elif system_type in (2, 5):
        m = monomials(x, y, 4)
        o = (np.dot(off[:12], m), np.dot(off[12:24], m))
    else:
        o = (0.0, 0.0)
    return np.array([o[0], o[1], 0.0]), np.array([dx, dy, 1.0])


def cubic_weights(t):
    return np.array([(1 - t) ** 3, 4 - 6 * t ** 2 + 3 * t ** 3,
                     1 + 3 * t + 3 * t ** 2 - 3 * t ** 3, t ** 3]) / 6


def spline_value(grid, domain, nx, ny, x, y):
    tlx, tly, brx, bry = domain
    fx, fy = (x - tlx) / ((brx - tlx) / nx), (y - tly) / ((bry - tly) / ny)
    ix, iy = min(int(np.floor(fx)), nx - 1), min(int(np.floor(fy)), ny - 1)
    wx, wy = cubic_weights(fx - ix), cubic_weights(fy - iy)
    return wx @ grid[ix:ix + 4, iy:iy + 4] @ wy


def text(values):
    return " ".join(repr(float(v)) for v in values)


def world_points(n, seed):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(-150, 150, n), rng.uniform(-120, 120, n),
                            rng.uniform(-100, 100, n)])


def pinhole_body(coefficients=(0.0,) * 11, counts='r="0" t="0" p="0"', skew=0.0):
    intr0 = INTRINSICS0[:4] + (skew,)
    return (camera("0", intrinsics=text(intr0), attrs=counts, distortion=text(coefficients),
                   orientation=text(POSE0)) +
            camera("1", intrinsics=text(INTRINSICS1), attrs=counts,
                   distortion=text(coefficients), orientation=text(POSE1)))


def distortion_cases():
    scale = [0.2, -0.3, 0.4, 0.01, -0.02, 0.03, -0.04, 0.01, -0.02, 0.03, 0.05]
    for i, name in enumerate(["k1", "k2", "k3", "t1", "t2", "t3", "t4", "s1", "s2", "s3", "s4"]):
        c = [0.0] * 11
        c[i] = scale[i]
        yield pytest.param(c, 'r="3" t="4" p="4"', True, 0.0, id=name)
    yield pytest.param([0.0] * 11, 'r="0" t="0" p="0"', False, 0.0, id="none")
    yield pytest.param(scale, 'r="0" t="0" p="0"', False, 0.0, id="counts-off")
    yield pytest.param(scale, 'r="1" t="0" p="0"', True, 2.5, id="all-terms-skew")


@pytest.mark.parametrize("coefficients, counts, counts_on, skew", distortion_cases())
def test_pinhole_projection_matches_reference(rerod, coefficients, counts, counts_on, skew):
    calibration = loaded(rerod, pinhole_body(coefficients, counts, skew))
    intr0 = INTRINSICS0[:4] + (skew,)
    for world in world_points(25, 1):
        left, right = calibration.project(world.tolist())
        expected_left = pinhole_pixel(intr0, coefficients, counts_on, to_camera(POSE0, world))
        expected_right = pinhole_pixel(INTRINSICS1, coefficients, counts_on,
                                       to_camera(POSE1, world))
        np.testing.assert_allclose(left, expected_left, rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(right, expected_right, rtol=1e-12, atol=1e-9)


QPT_DIRECTION = [0.05, -0.02, 0.004, 0.001, -0.002, 0.0005, 0.0003, 0.001, -0.001, 0.0, 0.0]


def qpt_offsets(system_type):
    counts = {0: 36, 1: 11, 2: 22, 3: 36, 4: 9, 5: 22, 6: 0}[system_type]
    rng = np.random.default_rng(system_type)
    return list(rng.uniform(-0.5, 0.5, counts) * 10.0 ** -rng.integers(0, 2, counts))


def qpt_body(system_type):
    direction = QPT_DIRECTION[:11 if system_type in (0, 1, 2) else 9]
    if system_type == 6:
        direction = []
    distortion = text(direction + qpt_offsets(system_type))
    attrs = 'cs_type="%d"' % system_type
    return (camera("0", ctype="QPT", intrinsics=text(INTRINSICS0), attrs=attrs,
                   distortion=distortion, orientation=text(POSE0)) +
            camera("1", ctype="QPT", intrinsics=text(INTRINSICS1), attrs=attrs,
                   distortion=distortion, orientation=text(POSE1)))


@pytest.mark.parametrize("system_type", range(7))
def test_qpt_pixel_ray_passes_through_the_point(rerod, system_type):
    calibration = loaded(rerod, qpt_body(system_type))
    direction = QPT_DIRECTION[:11 if system_type in (0, 1, 2) else 9] if system_type < 6 else []
    for world in world_points(10, 2):
        for pixel, intrinsics, pose in zip(calibration.project(world.tolist()),
                                           (INTRINSICS0, INTRINSICS1), (POSE0, POSE1)):
            origin, d = qpt_ray(intrinsics, system_type, direction, qpt_offsets(system_type),
                                *pixel)
            p = to_camera(pose, world) - origin
            distance = np.linalg.norm(np.cross(p, d)) / np.linalg.norm(d)
            assert distance < 1e-6


@pytest.mark.parametrize("body, tolerance", [
    pytest.param(pinhole_body(), 1e-8, id="pinhole"),
    pytest.param(pinhole_body([0.2, -0.3, 0.4, 0.01, -0.02, 0.03, -0.04, 0.01, -0.02, 0.03,
                               0.05], 'r="3" t="4" p="4"', 1.5), 1e-7, id="distorted"),
] + [pytest.param(qpt_body(t), 1e-5, id="qpt%d" % t) for t in range(7)])
def test_triangulate_inverts_project(rerod, body, tolerance):
    calibration = loaded(rerod, body)
    for world in world_points(20, 3):
        left, right = calibration.project(world.tolist())
        np.testing.assert_allclose(calibration.triangulate(left, right), world, atol=tolerance)


def identity_grid(domain, nx, ny):
    tlx, tly, brx, bry = domain
    sx, sy = (brx - tlx) / nx, (bry - tly) / ny
    i, j = np.meshgrid(np.arange(3 + nx), np.arange(3 + ny), indexing="ij")
    return tlx + (i - 1) * sx, tly + (j - 1) * sy


def imap(side, direction, domain, nx, ny, u, v):
    return "<imap id='%d'>%s</imap>" % (side, spline(direction, nx, ny, domain,
                                                     text(u.ravel()), text(v.ravel())))


def test_reverse_map_evaluates_the_spline(rerod):
    domain, nx, ny = (-10.0, 20.0, 1100.0, 850.0), 3, 2
    rng = np.random.default_rng(5)
    u = rng.uniform(0, 1000, (3 + nx, 3 + ny))
    v = rng.uniform(0, 800, (3 + nx, 3 + ny))
    plain = loaded(rerod, pinhole_body())
    mapped = loaded(rerod, pinhole_body() + imap(0, "rev", domain, nx, ny, u, v))
    for world in world_points(20, 6):
        (x, y), right = plain.project(world.tolist())
        left_mapped, right_mapped = mapped.project(world.tolist())
        np.testing.assert_allclose(left_mapped, (spline_value(u, domain, nx, ny, x, y),
                                                 spline_value(v, domain, nx, ny, x, y)),
                                   rtol=1e-12)
        assert right_mapped == right


def test_maps_on_both_sides_in_both_directions(rerod):
    domain, nx, ny = (0.0, 0.0, 1200.0, 900.0), 4, 3
    u, v = identity_grid(domain, nx, ny)
    maps = "".join(imap(side, d, domain, nx, ny, u, v) for side in (0, 1) for d in ("fwd", "rev"))
    plain = loaded(rerod, pinhole_body())
    mapped = loaded(rerod, pinhole_body() + maps)
    for world in world_points(20, 7):
        pixels = mapped.project(world.tolist())
        np.testing.assert_allclose(pixels, plain.project(world.tolist()), atol=1e-9)
        np.testing.assert_allclose(mapped.triangulate(*pixels), world, atol=1e-8)
    assert mapped.triangulate([1300.0, 10.0], [10.0, 10.0]) is None
