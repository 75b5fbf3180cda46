class ZofDataVariableType(Enum):
    PixelCoordinate = 0
    GlobalCoordinate = 1
    PixelDisplacement = 2
    GlobalDisplacement = 3
    Strain = 4
    Correlation = 5
    Unknown = 6
    Disparity = 7
    CylinderCoordinate = 8
    CylinderDisplacement = 9
    PixelVelocity = 10
    GlobalVelocity = 11
    StrainRate = 12
    Curvature = 13
    Angle = 14
    AngularVelocity = 15
    GlobalAcceleration = 16
    PixelAcceleration = 17
    Stress = 18
    AngularAcceleration = 19


class TensorType(Enum):
    LagrangeStrainTensor = 0
    HenckyStrainTensor = 1
    EulerStrainTensor = 2
    LogarithmicEulerTensor = 3
    EngineeringStrain = 4
    BiotStrainTensor = 5


class AngleType(Enum):
    Rad = 0
    Deg = 1
