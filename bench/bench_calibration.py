"""Per-point speed of ProjectCalibration.project and .triangulate.

10^5 calls each for a pinhole, a distorted pinhole and a QPT calibration,
against what a script would otherwise call per point: OpenCV's
cv2.projectPoints (once per camera) and cv2.triangulatePoints (after
cv2.undistortPoints for the distorted cameras). Both sides get their inputs
prepared beforehand, so only the calls are timed; ratios are rerod / OpenCV
measured in the same run (below 1.0: rerod is faster). OpenCV has no QPT ray
model, so the QPT lines compare with its pinhole calls only for scale.

    apt-get install python3-opencv     # once, for this benchmark only
    PYTHONPATH=build/install /usr/bin/python3 bench/bench_calibration.py [calls]

Not a test: it prints a table and never fails on the numbers.
"""
import sys

import lxml.etree as etree
import numpy as np

from revodu.rerod import rerod

import bench_common

try:
    import cv2
except ImportError:
    cv2 = None

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
REPEATS = 3

INTRINSICS = [(500.0, 400.0, 1000.0, 1010.0), (510.0, 390.0, 990.0, 1000.0)]
POSES = [(0.0, 0.0, 0.0, 0.0, 0.0, 1000.0), (0.0, 10.0, 0.0, -150.0, 5.0, 1010.0)]
# k1 k2 k3, t1 t2 t3 t4, s1 s2 s3 s4
DISTORTION = [-0.12, 0.03, -0.002, 0.0005, -0.0003, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
QPT = [0.02, -0.004, 0.0, 0.0005, -0.0003, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0] + \
      [0.01, -0.005, 0.002] + [0.0] * 9 + [0.003, 0.001, -0.002] + [0.0] * 7


def section(model):
    cameras = []
    for cid, ((cx, cy, fx, fy), pose) in enumerate(zip(INTRINSICS, POSES)):
        if model == "qpt":
            kind, attrs, coefficients = "QPT", 'cs_type="2"', QPT
        else:
            kind = "pinhole"
            attrs = 'r="3" t="2" p="0"' if model == "distorted" else 'r="0" t="0" p="0"'
            coefficients = DISTORTION if model == "distorted" else [0.0] * 11
        cameras.append(
            '<camera id="%d" type="%s"><intrinsics>%r %r %r %r 0</intrinsics>'
            '<distortion %s>%s</distortion><orientation>%s</orientation></camera>'
            % (cid, kind, cx, cy, fx, fy, attrs, " ".join(map(repr, coefficients)),
               " ".join(map(repr, pose))))
    root = etree.fromstring("<project><calibration>%s</calibration></project>" % "".join(cameras))
    calibration = rerod.ProjectCalibration()
    calibration.read_calibration(root)
    return calibration


def best(call):
    """Seconds per call of the best run."""
    return bench_common.best(call, REPEATS) / CALLS


def opencv_cameras(distorted):
    out = []
    for (cx, cy, fx, fy), pose in zip(INTRINSICS, POSES):
        K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], float)
        a, b, g = np.radians(pose[:3])
        rx = np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
        ry = np.array([[np.cos(b), 0, np.sin(b)], [0, 1, 0], [-np.sin(b), 0, np.cos(b)]])
        rz = np.array([[np.cos(g), -np.sin(g), 0], [np.sin(g), np.cos(g), 0], [0, 0, 1]])
        R = rz @ ry @ rx
        rvec = cv2.Rodrigues(R)[0]
        tvec = np.array(pose[3:], float).reshape(3, 1)
        k = DISTORTION if distorted else [0.0] * 11
        dist = np.array([k[0], k[1], k[3], k[4], k[2]], float)  # OpenCV order
        P = K @ np.hstack([R, tvec])
        out.append((K, rvec, tvec, dist, P))
    return out


def main():
    rng = np.random.default_rng(1)
    world = np.column_stack([rng.uniform(-150, 150, CALLS), rng.uniform(-120, 120, CALLS),
                             rng.uniform(-100, 100, CALLS)])
    world_lists = world.tolist()
    if cv2 is None:
        print("OpenCV not found (apt-get install python3-opencv): rerod figures only")
    print("%d calls per line, best of %d; times per point" % (CALLS, REPEATS))
    print("%-10s %-12s %12s %12s %8s" % ("model", "call", "rerod", "OpenCV", "ratio"))
    for model in ("pinhole", "distorted", "qpt"):
        calibration = section(model)
        project = calibration.project
        triangulate = calibration.triangulate
        pixels = [project(p) for p in world_lists]

        def projection():
            for p in world_lists:
                project(p)

        def triangulation():
            for a, b in pixels:
                triangulate(a, b)
        t_project = best(projection)
        t_triangulate = best(triangulation)
        error = max(np.abs(np.array([triangulate(a, b) for a, b in pixels[:1000]]) -
                           world[:1000]).max(), 0.0)
        cv_project = cv_triangulate = None
        if cv2 is not None:
            cams = opencv_cameras(model == "distorted")
            objects = [p.reshape(1, 1, 3) for p in world]
            (K0, r0, t0, d0, P0), (K1, r1, t1, d1, P1) = cams

            def cv_projection():
                for o in objects:
                    cv2.projectPoints(o, r0, t0, K0, d0)
                    cv2.projectPoints(o, r1, t1, K1, d1)
            cv_project = best(cv_projection)
            left = [np.array(a, float).reshape(1, 1, 2) for a, _ in pixels]
            right = [np.array(b, float).reshape(1, 1, 2) for _, b in pixels]
            if model == "distorted":
                def cv_triangulation():
                    for a, b in zip(left, right):
                        ua = cv2.undistortPoints(a, K0, d0, P=K0)
                        ub = cv2.undistortPoints(b, K1, d1, P=K1)
                        cv2.triangulatePoints(P0, P1, ua.reshape(2, 1), ub.reshape(2, 1))
            else:
                left = [a.reshape(2, 1) for a in left]
                right = [b.reshape(2, 1) for b in right]

                def cv_triangulation():
                    for a, b in zip(left, right):
                        cv2.triangulatePoints(P0, P1, a, b)
            cv_triangulate = best(cv_triangulation)
        for call, ours, theirs in (("project", t_project, cv_project),
                                   ("triangulate", t_triangulate, cv_triangulate)):
            print("%-10s %-12s %10.2f us %10s %8s" % (
                model, call, ours * 1e6,
                "%.2f us" % (theirs * 1e6) if theirs else "-",
                "%.2f" % (ours / theirs) if theirs else "-"))
        print("%-10s round-trip error of triangulate(project(P)): %.1e" % (model, error))


if __name__ == "__main__":
    main()
