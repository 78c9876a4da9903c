// The page's title and address.
() => ({title: document.title || "", url: location.href || ""})
