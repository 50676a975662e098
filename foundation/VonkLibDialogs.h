// The information message box and dialog centring of VonkLib (to come).
#pragma once
