# AOIPolygon: the outline, cutouts, subset size and step size of one AOI mask.
#
# The coordinate text helpers below are shared with project_file.pxi
# (included after this file).


cdef str _coordinates_to_text(coordinates):
    # "{}".format keeps ints as digits and floats in their shortest repr form.
    return " ".join(["{}".format(value) for value in coordinates])


cdef list _coordinates_from_text(text):
    return [float(piece) for piece in text.split()]


class AOIPolygon:
    """Implements a polygon with cutouts used to define AOIs.

    The outline and every cutout are flat coordinate lists x0, y0, x1, y1, ...
    The subset size and step size are the correlation parameters used inside
    the polygon.
    """

    __annotations__ = {
        "outline": "list[float] | None",
        "cutouts": "list[list[float]]",
        "subset_size": "int",
        "step_size": "int",
    }
    outline = None
    cutouts = []
    subset_size = 29
    step_size = 7

    def __init__(self, list outline=None):
        """AOIPolygon.__init__(self, list outline: list[float] = None) -> None

        Initializes the instance using a list of points that specify the outline.

        Args:
            outline: The outline as a flat list x0, y0, x1, y1, ... or None.
        """
        self.cutouts = []
        if outline is not None:
            self.set_outline(outline)

    def set_outline(self, list outline not None):
        """AOIPolygon.set_outline(self, list outline: list[float]) -> None

        Sets the polygon outline.

        Args:
            outline: The outline as a flat list x0, y0, x1, y1, ...
                The list itself is kept, not a copy.
        """
        if len(outline) % 2 != 0:
            raise ValueError("The size of the list is not even")
        self.outline = outline

    def set_cutouts(self, list cutouts not None):
        """AOIPolygon.set_cutouts(self, list cutouts: list[list[float]]) -> None

        Sets the polygon cutouts.

        Args:
            cutouts: The list of cutouts, each a flat coordinate list.
        """
        # Emptied first, so that passing the polygon's own list clears it.
        del self.cutouts[:]
        for cutout in cutouts:
            self.add_cutout(cutout)

    def add_cutout(self, list cutout not None):
        """AOIPolygon.add_cutout(self, list cutout: list[float]) -> None

        Adds a cutout to the polygon.

        Args:
            cutout: The cutout as a flat list x0, y0, x1, y1, ...
                The list itself is appended, not a copy.
        """
        if len(cutout) % 2 != 0:
            raise ValueError("The size of the list is not even")
        self.cutouts.append(cutout)

    def set_subset_size(self, subset_size):
        """AOIPolygon.set_subset_size(self, int subset_size: int) -> None

        Sets the subset size for the AOI.

        Args:
            subset_size: An odd number from 9 to 151.
        """
        _check_exact_int("subset_size", subset_size)
        if subset_size % 2 == 0:
            raise ValueError("The subset size should be an odd number")
        if subset_size < 9 or subset_size > 151:
            raise ValueError("The subset size should be between 9 and 151")
        self.subset_size = subset_size

    def set_step_size(self, step_size):
        """AOIPolygon.set_step_size(self, int step_size: int) -> None

        Sets the step size for the AOI.

        Args:
            step_size: A number from 1 to 30.
        """
        _check_exact_int("step_size", step_size)
        if step_size < 1 or step_size > 30:
            raise ValueError("The step size should be between 1 and 30")
        self.step_size = step_size
