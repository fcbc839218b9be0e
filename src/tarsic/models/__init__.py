"""Model classes: wrappers of outside estimators and functions, and the built-in models."""
from tarsic.models.wrappers.sklearn import KvSKLearnRegressor, KvSKLearnClassifier
from tarsic.models.wrappers.arbitrary import KvRegressor, KvClassifier
from tarsic.models.wrappers.scored import KvScoredRegressor, KvScoredClassifier
from tarsic.models.wrappers.builtin.linear_fit import KvElasticNet, KvLogisticRegression
from tarsic.models.wrappers.builtin.xgboost import KvXGBRegressor, KvXGBClassifier
from tarsic.models.wrappers.builtin.lightgbm import KvLGBMRegressor, KvLGBMClassifier
from tarsic.models.wrappers.builtin.catboost import KvCatBoostRegressor, KvCatBoostClassifier
from tarsic.models.wrappers.builtin.split_tree import KvSplitTreeRegressor, KvSplitTreeClassifier
from tarsic.models.wrappers.builtin.reludnn import KvReLUDNNRegressor, KvReLUDNNClassifier
from tarsic.models.wrappers.builtin.gaminet import KvGAMINetRegressor, KvGAMINetClassifier
from tarsic.models.wrappers.builtin.glm_tree import (
    KvGLMTreeRegressor,
    KvGLMTreeClassifier,
    KvGLMTreeBoostRegressor,
    KvGLMTreeBoostClassifier,
)
from tarsic.models.wrappers.builtin.neural_tree import KvNeuralTreeRegressor, KvNeuralTreeClassifier
from tarsic.models.wrappers.builtin.expert_mix import KvExpertMixRegressor, KvExpertMixClassifier

__all__ = [
    "KvSKLearnRegressor",
    "KvSKLearnClassifier",
    "KvRegressor",
    "KvClassifier",
    "KvScoredRegressor",
    "KvScoredClassifier",
    "KvElasticNet",
    "KvLogisticRegression",
    "KvXGBRegressor",
    "KvXGBClassifier",
    "KvLGBMRegressor",
    "KvLGBMClassifier",
    "KvCatBoostRegressor",
    "KvCatBoostClassifier",
    "KvSplitTreeRegressor",
    "KvSplitTreeClassifier",
    "KvReLUDNNRegressor",
    "KvReLUDNNClassifier",
    "KvGAMINetRegressor",
    "KvGAMINetClassifier",
    "KvGLMTreeRegressor",
    "KvGLMTreeClassifier",
    "KvGLMTreeBoostRegressor",
    "KvGLMTreeBoostClassifier",
    "KvNeuralTreeRegressor",
    "KvNeuralTreeClassifier",
    "KvExpertMixRegressor",
    "KvExpertMixClassifier",
]
