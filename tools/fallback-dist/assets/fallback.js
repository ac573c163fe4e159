// Marks the stand-in page once its script has run, so a check can see the script was allowed.
document.documentElement.dataset.fallback = "loaded";
